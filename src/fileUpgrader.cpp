#include "fileUpgrader.h"

#include <crypt.h>
#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "binUpgrader.h"
#include "fileStream.h"
#include "firmware/romUpgrader.h"
#include "log.h"
#include "phoneFiles.h"
#include "platform/deviceLib.h"
#include "platform/files.h"
#include "platform/settings.h"
#include "sysutil.h"

namespace {

constexpr const char* kWebPasswordFile = "/config/data/htpasswd";
constexpr const char* kCustomMacFile = "/tmp/zapro_tmp_config.cfg";

// ---------------------------------------------------------------- factory

std::unique_ptr<autoFileUpgrader> makeCfg() { return std::make_unique<autoCfgUpgrader>(); }
std::unique_ptr<autoFileUpgrader> makePwd() { return std::make_unique<autoPwdUpgader>(); }

// Index: kind code.
std::array<upgraderCreator, UPGRADER_NONE>& creators() {
    static std::array<upgraderCreator, UPGRADER_NONE> table = {makeCfg, makeBinUpgrader, makePwd, makeRomUpgrader};
    return table;
}

// ---------------------------------------------------------------- cfg value rules

bool isRandomData(const std::string& value) {
    if (value.size() != 16) return false;
    for (unsigned char c : value)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

struct modeRule {
    const char* value;  // nullptr keeps the item's value
    int repeat;         // -1 leaves the key alone
    int weekly;
};

modeRule modeRuleFor(int mode) {
    static const modeRule rules[10] = {{nullptr, 0, 0}, {nullptr, -1, -1}, {"1", -1, -1}, {"1", -1, -1},
                                       {"0", 1, 0},     {"0", 0, 1},       {"1", 1, 0},   {"1", 0, 1},
                                       {"0", 1, 1},     {"1", 1, 1}};
    if (mode < 0 || mode > 9) return {"1", -1, -1};
    return rules[mode];
}

void applyProvisionMode(zaproItem& item) {
    modeRule rule = modeRuleFor(std::atoi(item.value.c_str()));
    const char* file = item.path.c_str();
    const char* section = item.section.c_str();
    if (rule.repeat >= 0) kobSetProfileInt(file, section, "bEnableRepeat", rule.repeat);
    if (rule.weekly >= 0) kobSetProfileInt(file, section, "bEnableWeekly", rule.weekly);
    if (rule.value) item.value = rule.value;
}

void applyLimitIp(const zaproItem& item) {
    char stored[256] = {0};
    kobGetProfileString(item.path.c_str(), "ActionURI", "LimitIP", stored, sizeof(stored), "");
    if (item.value == stored) return;
    regHandle h = sysRegOpen(item.path.c_str(), "ActionURI");
    if (sysRegSetString(h, "ActionURIShowMsgBox", "1")) sysRegFlush(h);
}

void applyLineNumber(zaproItem& item) {
    if (kobGetProfileInt(kUserIni, "Sync", "AutoLine", 1) != 0) return;
    item.value = storedLineNumber(item.value);
}

// First rule whose condition holds.
void applyValueRule(zaproItem& item) {
    if (item.section == "CUSTOM_MAC_CFG_PATH" && item.path == "/tmp/download.cfg") {
        ZLOG(LOG_LEVEL_INFO, "Get CustomMacUrl, Set to file %s\n", kCustomMacFile);
        item.path = kCustomMacFile;
    } else if (item.section == "sn" && item.path == "/phone/config/ADVnumber.cfg") {
        if (kobGetProfileInt(kSystemIni, kAutopSection, "use_build_in_aes_key_16_mac", 0) != 0 &&
            !isRandomData(item.value)) {
            ZLOG(LOG_LEVEL_WARNING, "AES_RANDOM_KEY is invalid! Clear it!\n");
            item.value.clear();
        }
    } else if (item.key == "ShareLine" && item.section == "account" &&
               item.path.find("/config/user/voip/sipAccount") != std::string::npos) {
        if (item.value == "shared")
            item.value = "1";
        else if (item.value == "private")
            item.value = "0";
    } else if (item.valueType == "!boolean") {
        item.value = item.value == "0" ? "1" : "0";
    } else if (item.section == "Phone_Lock" && item.key == "Unlock_PIN") {
        item.value = cryptHash(item.value, nullptr);
    } else if (item.section == "ActionURI" && strcasecmp(item.key.c_str(), "LimitIP") == 0) {
        applyLimitIp(item);
    } else if (item.name == "auto_provision.mode") {
        applyProvisionMode(item);
    } else if (item.valueType == "int.LineID") {
        applyLineNumber(item);
    }
}

bool encryptValue(zaproItem& item) {
    if (!item.encrypt) return true;
    if (!sysEnLockEnabled()) {
        ZLOG(LOG_LEVEL_INFO, "Skipped Encrypt Password! Reason: [%s]\n", item.value.empty() ? "Empty Password" : "Not Supported");
        return true;
    }
    char out[kPwDataSize] = {0};
    if (pw_data_encrypt(item.value.c_str(), out) != 0) {
        ZLOG(LOG_LEVEL_WARNING, "Encrypt value %s fail\n", "******");
        return false;
    }
    item.value.assign(out, strnlen(out, sizeof(out)));
    return true;
}

// The registry handle of a run of items with the same file and section. A file's flush
// writes all its sections, so moving to another section of the same file defers it:
// each file is written once when the run moves to another file or the group ends.
class cfgHandle {
public:
    ~cfgHandle() { release(); }
    regHandle get(const zaproItem& item) {
        if (m_bOpen && item.path == m_strPath && item.section == m_strSection) return m_hReg;
        if (item.path != m_strPath) release();
        m_hReg = sysRegOpen(item.path.c_str(), item.section.c_str());
        if (m_hReg) m_hFlush = m_hReg;
        m_strPath = item.path;
        m_strSection = item.section;
        m_bOpen = true;
        return m_hReg;
    }
    void release() {
        if (m_hFlush) sysRegFlush(m_hFlush);
        m_bOpen = false;
        m_hReg = nullptr;
        m_hFlush = nullptr;
        m_strPath.clear();
        m_strSection.clear();
    }

private:
    regHandle m_hReg = nullptr;
    regHandle m_hFlush = nullptr;  // a handle of the current file, for its one flush
    std::string m_strPath;
    std::string m_strSection;
    bool m_bOpen = false;
};

// ---------------------------------------------------------------- passwords

char randomSaltChar() {
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789./";
    unsigned char r = 0;
    if (RAND_bytes(&r, 1) != 1) r = static_cast<unsigned char>(std::rand());
    return kChars[r % 64];
}

// A name that would split or add lines of the password file is refused, and so is a NUL,
// which the file would keep while every log line shows the name cut short.
bool isValidUserName(const std::string& name) {
    static const std::string kForbidden(":\r\n\0", 4);
    return !name.empty() && name.find_first_of(kForbidden) == std::string::npos;
}

pwdEntry* findUser(pwdList& list, const std::string& name) {
    for (pwdEntry& entry : list)
        if (entry.name == name) return &entry;
    return nullptr;
}

// Applies one item to the list; true when the list changed.
bool applyPwdItem(pwdList& list, const zaproItem& item) {
    const int operation = operationCode(item.usage);
    if (operation == OPERATION_UNKNOWN) {
        ZLOG(LOG_LEVEL_INFO, "Unknown type [%s]!\n", item.usage.c_str());
        return false;
    }
    size_t colon = item.value.find(':');
    if (colon == std::string::npos) return false;
    const std::string name = item.value.substr(0, colon);
    std::string password = item.value.substr(colon + 1);
    if (name.empty() || password.empty()) return false;
    if (!isValidUserName(name)) {
        ZLOG(LOG_LEVEL_WARNING, "Invalid user name\n");
        return false;
    }
    if (isFactoryMarker(password)) password.clear();

    pwdEntry* user = findUser(list, name);
    if (operation == OPERATION_DELETE) {
        if (!user) return false;
        list.erase(list.begin() + (user - list.data()));
        return true;
    }
    if (user) {
        std::string hash = cryptHash(password, user->hash.c_str());
        if (hash.empty()) hash = cryptHash(password, nullptr);  // stored hash has no usable salt
        if (hash == user->hash) return false;
        ZLOG(LOG_LEVEL_INFO, "Modify User[%s]'s Password !\n", name.c_str());
        user->hash = hash;
        return true;
    }
    if (operation == OPERATION_MODIFY) {
        ZLOG(LOG_LEVEL_ERROR, "Can't find username, update password failed\n");
        return false;
    }
    ZLOG(LOG_LEVEL_INFO, "Add User [%s]\n", name.c_str());
    list.push_back({name, cryptHash(password, nullptr)});
    return true;
}

}  // namespace

// ---------------------------------------------------------------- framework

autoFileUpgrader::~autoFileUpgrader() = default;

bool autoFileUpgrader::upgradeItem(zaproItem* item) {
    if (!item) {
        ZLOG(LOG_LEVEL_WARNING, "Null pointer\n");
        return false;
    }
    return true;
}

bool autoFileUpgrader::upgradeItems(zaproItemGroup& group) {
    if (group.empty()) return false;
    bool all = true;
    for (zaproItem* item : group)
        if (!upgradeItem(item)) all = false;
    return all;
}

std::string storedLineNumber(const std::string& value) {
    const long long number = std::strtoll(value.c_str(), nullptr, 10);
    return std::to_string(number < 1 ? 0 : number - 1).substr(0, 2);
}

std::unique_ptr<autoFileUpgrader> createUpgrader(int code) {
    if (code < 0 || code >= UPGRADER_NONE) return nullptr;
    upgraderCreator make = creators()[code];
    if (!make) {
        ZLOG(LOG_LEVEL_WARNING, "No upgrader for kind %d yet\n", code);
        return nullptr;
    }
    return make();
}

void registerUpgrader(int code, upgraderCreator creator) {
    if (code >= 0 && code < UPGRADER_NONE) creators()[code] = creator;
}

int kindCode(const std::string& kind) {
    static const char* const kKinds[UPGRADER_NONE] = {"cfg", "bin", "pwd", "rom"};
    for (int i = 0; i < UPGRADER_NONE; ++i)
        if (kind == kKinds[i]) return i;
    return UPGRADER_NONE;
}

int operationCode(const std::string& usage) {
    size_t dot = usage.find('.');
    if (dot == std::string::npos) return OPERATION_COVER;
    const std::string word = usage.substr(0, dot);
    if (word.size() > 29) return OPERATION_UNKNOWN;
    if (word == "cover") return OPERATION_COVER;
    if (word == "modify") return OPERATION_MODIFY;
    if (word == "delete") return OPERATION_DELETE;
    return OPERATION_UNKNOWN;
}

std::string commonItemPath(const zaproItemGroup& group) {
    std::string path;
    for (const zaproItem* item : group) {
        if (!item || item->path.empty()) continue;
        if (path.empty())
            path = item->path;
        else if (path != item->path)
            return std::string();
    }
    return path;
}

// ---------------------------------------------------------------- autoCfgUpgrader

bool autoCfgUpgrader::prepareCfgItem(zaproItem& item) {
    // A server URL naming a local file outside the phone's own is not kept for later runs.
    if (item.name == "auto_provision.server_url" && !localUrlAllowed(item.value)) return false;
    applyValueRule(item);
    return encryptValue(item);
}

void autoCfgUpgrader::afterCfgChange(const zaproItem& item, const std::string& oldValue) {
    if (item.section != "UserName" || item.path != kUserIni) return;
    if (item.key != "admin" && item.key != "var" && item.key != "user") return;
    if (!renameWebUser(oldValue, item.value)) ZLOG(LOG_LEVEL_ERROR, "Modify web login user name fail\n");
}

bool autoCfgUpgrader::upgradeItems(zaproItemGroup& group) {
    ZLOG(LOG_LEVEL_INFO, "*** Upgrade CFG\n");
    if (group.empty()) return false;
    bool changed = false;
    settingsBatch batch;  // one look at each target file for the whole group
    cfgHandle handle;
    for (zaproItem* item : group) {
        if (!item) continue;
        if (!prepareCfgItem(*item)) continue;
        // An ini line cannot hold a line break: the store refuses the value, and says so here.
        if (item->value.find_first_of("\r\n") != std::string::npos) {
            ZLOG(LOG_LEVEL_WARNING, "Value of [%s] holds a line break, dropped\n", item->name.c_str());
            continue;
        }
        regHandle h = handle.get(*item);
        const std::string old = h ? sysRegGetString(h, item->key.c_str(), "") : std::string();
        // Without a handle the write fails with "File handle NULL" and the item stays unchanged.
        if (!sysRegSetString(h, item->key.c_str(), item->value.c_str())) continue;
        afterCfgChange(*item, old);
        item->changed = true;
        changed = true;
    }
    handle.release();
    return changed;
}

// ---------------------------------------------------------------- autoPwdUpgader

std::string cryptHash(const std::string& text, const char* salt) {
    const std::string password = text.substr(0, 100);
    const size_t chunks = password.empty() ? 1 : (password.size() + 7) / 8;
    std::string saltText = salt ? salt : "";
    while (saltText.size() < 13 * chunks) saltText += randomSaltChar();
    // Two salt characters select the traditional DES form whatever the stored text holds.
    const std::string setting = saltText.substr(0, 2);
    auto data = std::make_unique<crypt_data>();
    std::string hash;
    for (size_t i = 0; i < chunks; ++i) {
        std::memset(data.get(), 0, sizeof(crypt_data));
        const char* out = crypt_r(password.substr(i * 8, 8).c_str(), setting.c_str(), data.get());
        if (!out || std::strlen(out) != 13 || out[0] == '*') return std::string();
        hash += out;
    }
    return hash;
}

bool loadPasswordFile(const std::string& path, pwdList& list) {
    list.clear();
    std::string text;
    if (!fsReadFile(path.c_str(), text)) {
        ZLOG(LOG_LEVEL_ERROR, "Open Password file fail\n");
        return false;
    }
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        size_t colon = line.find(':');
        if (colon != std::string::npos) list.push_back({line.substr(0, colon), line.substr(colon + 1)});
        start = end + 1;
    }
    return true;
}

bool savePasswordFile(const std::string& path, const pwdList& list) {
    std::string text;
    for (const pwdEntry& entry : list) text += entry.name + ":" + entry.hash + "\n";
    fsStatInfo info;
    const unsigned mode = fsStat(path.c_str(), info) ? (info.mode & 07777) : 0644;
    if (!fsWriteFileAtomic(path.c_str(), text, mode)) {
        ZLOG(LOG_LEVEL_ERROR, "Open Password file fail\n");
        return false;
    }
    return true;
}

bool renameWebUser(const std::string& oldName, const std::string& newName) {
    if (!isValidUserName(newName)) {
        ZLOG(LOG_LEVEL_WARNING, "Invalid user name\n");
        return false;
    }
    pwdList list;
    if (!loadPasswordFile(kWebPasswordFile, list)) return false;
    pwdEntry* user = findUser(list, oldName);
    if (!user) {
        ZLOG(LOG_LEVEL_WARNING, "Can't find user [%s]\n", oldName.c_str());
        return false;
    }
    user->name = newName;
    if (!savePasswordFile(kWebPasswordFile, list)) {
        ZLOG(LOG_LEVEL_ERROR, "Save password fail\n");
        return false;
    }
    return true;
}

bool autoPwdUpgader::upgradeItems(zaproItemGroup& group) {
    ZLOG(LOG_LEVEL_INFO, "*** Upgrade PWD\n");
    if (group.empty()) return false;
    const std::string path = commonItemPath(group);
    if (path.empty()) {
        ZLOG(LOG_LEVEL_INFO, "Not same pwd file\n");
        return false;
    }
    pwdList list;
    if (!loadPasswordFile(path, list)) return false;
    bool changed = false;
    for (zaproItem* item : group) {
        if (!item || !applyPwdItem(list, *item)) continue;
        // Actions and reboot flags of an applied password take effect like those of settings.
        item->changed = true;
        changed = true;
    }
    if (changed && !savePasswordFile(path, list)) ZLOG(LOG_LEVEL_WARNING, "Save password file fail\n");
    return changed;
}
