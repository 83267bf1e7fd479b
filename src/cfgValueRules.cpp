#include "cfgValueRules.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <strings.h>

#include "fileStream.h"
#include "log.h"
#include "phoneFiles.h"
#include "platform/deviceLib.h"
#include "platform/settings.h"
#include "pwdFile.h"
#include "sysutil.h"

// The rules compare against string views: a length that differs settles most of them.
using namespace std::string_view_literals;

namespace {

constexpr const char* kCustomMacFile = "/tmp/zapro_tmp_config.cfg";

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
    if (item.section == "CUSTOM_MAC_CFG_PATH"sv && item.path == "/tmp/download.cfg"sv) {
        ZLOG(LOG_LEVEL_INFO, "Get CustomMacUrl, Set to file %s\n", kCustomMacFile);
        item.path = kCustomMacFile;
    } else if (item.section == "sn"sv && item.path == "/phone/config/ADVnumber.cfg"sv) {
        if (kobGetProfileInt(kSystemIni, kAutopSection, "use_build_in_aes_key_16_mac", 0) != 0 &&
            !isRandomData(item.value)) {
            ZLOG(LOG_LEVEL_WARNING, "AES_RANDOM_KEY is invalid! Clear it!\n");
            item.value.clear();
        }
    } else if (item.key == "ShareLine"sv && item.section == "account"sv &&
               item.path.find("/config/user/voip/sipAccount") != std::string::npos) {
        if (item.value == "shared"sv)
            item.value = "1";
        else if (item.value == "private"sv)
            item.value = "0";
    } else if (item.valueType == "!boolean"sv) {
        item.value = item.value == "0"sv ? "1" : "0";
    } else if (item.section == "Phone_Lock"sv && item.key == "Unlock_PIN"sv) {
        item.value = cryptHash(item.value, nullptr);
    } else if (item.section == "ActionURI"sv && strcasecmp(item.key.c_str(), "LimitIP") == 0) {
        applyLimitIp(item);
    } else if (item.name == "auto_provision.mode"sv) {
        applyProvisionMode(item);
    } else if (item.valueType == "int.LineID"sv) {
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
        // The file is written while the next items are read and judged.
        if (m_hFlush) registryFlushBehind(m_hFlush);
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

}  // namespace

std::string storedLineNumber(const std::string& value) {
    const long long number = std::strtoll(value.c_str(), nullptr, 10);
    return std::to_string(number < 1 ? 0 : number - 1).substr(0, 2);
}

bool autoCfgUpgrader::prepareCfgItem(zaproItem& item) {
    // A server URL naming a local file outside the phone's own is not kept for later runs.
    if (item.name == "auto_provision.server_url"sv && !localUrlAllowed(item.value)) return false;
    applyValueRule(item);
    return encryptValue(item);
}

namespace {

// A web login name: its old value has to follow the change.
bool isWebLoginName(const zaproItem& item) {
    return item.section == "UserName"sv && item.path == std::string_view(kUserIni) &&
           (item.key == "admin"sv || item.key == "var"sv || item.key == "user"sv);
}

bool holdsLineBreak(const std::string& value) {
    return std::any_of(value.begin(), value.end(), [](char c) { return c == '\n' || c == '\r'; });
}

}  // namespace

void autoCfgUpgrader::afterCfgChange(const zaproItem& item, const std::string& oldValue) {
    if (!isWebLoginName(item)) return;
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
        if (holdsLineBreak(item->value)) {
            ZLOG(LOG_LEVEL_WARNING, "Value of [%s] holds a line break, dropped\n", item->name.c_str());
            continue;
        }
        regHandle h = handle.get(*item);
        // Only a login rename reads the value it replaces.
        const bool bLogin = isWebLoginName(*item);
        const std::string old = h && bLogin ? sysRegGetString(h, item->key.c_str(), "") : std::string();
        // Without a handle the write fails with "File handle NULL" and the item stays unchanged.
        if (!sysRegSetString(h, item->key.c_str(), item->value.c_str())) continue;
        if (bLogin) afterCfgChange(*item, old);
        item->changed = true;
        changed = true;
    }
    handle.release();
    return changed;
}
