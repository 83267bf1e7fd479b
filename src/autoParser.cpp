#include "autoParser.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <openssl/crypto.h>

#include "autoServer.h"
#include "callMethod.h"
#include "cfgCrypto.h"
#include "log.h"
#include "phoneFiles.h"
#include "platform/deviceLib.h"
#include "platform/files.h"
#include "platform/msgbus.h"
#include "platform/settings.h"
#include "platform/textUtil.h"
#include "runHooks.h"
#include "sysutil.h"

namespace {

constexpr const char* kMd5Section = "OLD_VER";
constexpr const char* kSecurityFile = "/tmp/Security.enc";
constexpr UINT kMsgRebootPending = 0x10011;
constexpr size_t kOverrideMax = 31;
constexpr size_t kDottedKeyMax = 127;
constexpr size_t kVersionLineMax = 30;
// Longer M7 lines are dropped rather than held in memory whole.
constexpr size_t kM7LineMax = 64 * 1024;

const char* const kM2Prefixes[] = {"cfg:", "bin:", "rom:", "ini:", "psw:"};

bool hasBom(const std::string& text) { return text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0; }

std::string boundedCopy(const char* text, size_t max) {
    if (!text) return std::string();
    return std::string(text, strnlen(text, max));
}

// Reads the first line (at most 30 characters); M7 when it carries the version marker.
bool detectM7(const char* path, bool& bBom) {
    bBom = false;
    chFileStdio file(path, "rb");
    if (!file.IsFileOpened()) {
        ZLOG(LOG_LEVEL_ERROR, "Open %s fail\n", path);
        return false;
    }
    char line[kVersionLineMax + 1] = {};
    if (!std::fgets(line, sizeof(line), file.Handle())) {
        ZLOG(LOG_LEVEL_ERROR, "Get version err\n");
        return false;
    }
    const char* text = line;
    if (hasBom(line)) {
        bBom = true;
        text += 3;
    }
    char word[kVersionLineMax + 1] = {};
    return std::sscanf(text, "#!version:%30s", word) == 1 && word[0] != '\0';
}

bool stripBom(const char* path) {
    std::string data;
    if (!fsReadFile(path, data) || !hasBom(data)) return false;
    return fsWriteFileAtomic(path, data.substr(3));
}

// The value of one M7 line, false for comments, blank and malformed lines; bStop at a
// section header.
bool parseM7Line(const std::string& raw, std::string& key, std::string& value, bool& bStop) {
    size_t b = raw.find_first_not_of(" \t\r\n\v\f");
    if (b == std::string::npos) return false;
    if (raw[b] == '#') return false;
    if (raw[b] == '[' && raw.find(']', b) != std::string::npos) {
        bStop = true;
        return false;
    }
    size_t eq = raw.find('=', b);
    if (eq == std::string::npos) return false;
    key = textTrim(raw.substr(b, eq - b));
    if (key.empty()) return false;
    value = textTrim(raw.substr(eq + 1));
    return true;
}

// One line of at most max bytes; false at the end of the file. bTooLong when the line was
// longer and has been skipped to its end.
// One line without its '\n'; a line longer than max is flagged and its rest skipped.
// The file belongs to this thread alone, so the unlocked stdio reads serve.
bool readLine(FILE* file, std::string& line, size_t max, bool& bTooLong) {
    line.clear();
    bTooLong = false;
    int c;
    bool any = false;
    while ((c = getc_unlocked(file)) != EOF) {
        any = true;
        if (c == '\n') return true;
        if (line.size() < max)
            line += static_cast<char>(c);
        else
            bTooLong = true;
    }
    return any;
}

std::string webLoginName(const iniFile& cfg, const char* role) {
    std::string name = textTrim(cfg.GetTextValue("UserName", role, ""));
    if (name.empty()) name = textTrim(kobGetProfileString(kUserIni, "UserName", role, ""));
    return name;
}

const char* passwordRole(const std::string& section) {
    if (section == "AdminPassword") return "admin";
    if (section == "UserPassword") return "user";
    if (section == "VarPassword") return "var";
    return nullptr;
}

// The M2 prefix word of a section header, empty for an M1 section.
std::string m2Word(const std::string& header, std::string& target) {
    size_t b = header.find_first_not_of(" \t");
    std::string text = b == std::string::npos ? std::string() : header.substr(b);
    for (const char* prefix : kM2Prefixes) {
        if (!textStartsWith(text, prefix)) continue;
        std::string rest = text.substr(4);
        target = textTrim(rest.substr(0, rest.find(',')));
        return text.substr(0, 3);
    }
    return std::string();
}

void requestReboot() {
    if (!runHooks().IsRebootPending()) runHooks().RequestReboot();
}

void logKeyLength(std::string& key) {
    if (key.size() > kCfgAesKeySize) {
        ZLOG(LOG_LEVEL_INFO, "AES Key is too long!\n");
        OPENSSL_cleanse(&key[kCfgAesKeySize], key.size() - kCfgAesKeySize);
        key.resize(kCfgAesKeySize);
    }
}

// A stored key setting, decrypted when the phone keeps it encrypted.
bool storedKey(const char* name, const char* def, std::string& key) {
    key = kobGetProfileString(kSystemIni, kAutopSection, name, def);
    return sysDecryptPassword(key) == 1;
}

void wipe(std::string& text) {
    if (!text.empty()) OPENSSL_cleanse(&text[0], text.size());
    text.clear();
}

}  // namespace

autoParser::autoParser(const ZaproInfo* info) {
    if (!info) return;
    m_strComKey = boundedCopy(info->comAesKey, kOverrideMax);
    m_strMacKey = boundedCopy(info->macAesKey, kOverrideMax);
}

autoParser::~autoParser() {
    wipe(m_strComKey);
    wipe(m_strMacKey);
}

// ---- reading ----

bool autoParser::loadConfigFile(const char* path, bool& bM7) {
    m_vPairs.clear();
    m_vActions.clear();
    bool bBom = false;
    bM7 = detectM7(path, bBom);
    m_bM7 = bM7;
    if (bM7) return loadM7File(path);
    if (bBom) stripBom(path);
    return loadM1M2File(path);
}

bool autoParser::loadM7File(const char* path) {
    ZLOG(LOG_LEVEL_INFO, "Load M7\n");
    chFileStdio file(path, "rb");
    if (!file.IsFileOpened()) return false;
    std::string line, key, value;
    bool bTooLong = false;
    while (readLine(file.Handle(), line, kM7LineMax, bTooLong)) {
        if (bTooLong) {
            ZLOG(LOG_LEVEL_WARNING, "Skip line longer than %zu bytes\n", kM7LineMax);
            continue;
        }
        bool bStop = false;
        if (parseM7Line(line, key, value, bStop)) m_vPairs.emplace_back(key, value);
        if (bStop) break;
    }
    return !m_vPairs.empty();
}

bool autoParser::loadM1M2File(const char* path) {
    ZLOG(LOG_LEVEL_INFO, "Load M1 Or M2\n");
    iniFile cfg;
    if (!cfg.Load(path)) {
        ZLOG(LOG_LEVEL_INFO, "failed to load [%s]\n", path);
        return false;
    }
    for (const iniSection& section : cfg.Sections()) {
        std::string target;
        std::string word = m2Word(section.name, target);
        if (!word.empty()) ZLOG(LOG_LEVEL_INFO, "Load m2 mode!!!\n");
        for (const iniEntry& entry : section.entries) {
            if (entry.key.empty() || entry.key[0] == '#') continue;
            if (!word.empty()) {
                addM2Entry(word, target, entry.key, entry.value);
                continue;
            }
            if (entry.key == "path" || entry.key == "Path") {
                target = textTrim(entry.value);
                continue;
            }
            if (const char* role = passwordRole(section.name)) {
                std::string name = webLoginName(cfg, role);
                if (name.empty())
                    ZLOG(LOG_LEVEL_WARNING, "Get [%s] name fail\n", role);
                else
                    m_vPairs.emplace_back("security.user_password", name + ":" + textTrim(entry.value));
                continue;
            }
            addM1Entry(section.name, target, entry.key, entry.value);
        }
    }
    return !m_vPairs.empty();
}

void autoParser::addM1Entry(const std::string& section, const std::string& path, const std::string& key,
                            const std::string& value) {
    if (path == "/plovant/config/.htpasswd") {
        m_vPairs.emplace_back("security." + section, textTrim(value));
        return;
    }
    addReversePair(path, section, key, value);
}

void autoParser::addM2Entry(const std::string& word, const std::string& path, const std::string& key,
                            const std::string& value) {
    if (textStartsWith(key, "802.1X.")) {
        addReversePair(path, "802.1X", key.substr(7), value);
    } else if (word == "psw") {
        bool bDelete = !key.empty() && key[0] == '-';
        std::string name = bDelete ? key.substr(1) : key;
        addReversePair(path, bDelete ? "del_user" : "user", "", name + ":" + value);
    } else {
        size_t dot = key.find('.');
        if (dot == std::string::npos) return;  // names no ini key
        addReversePair(path, key.substr(0, dot), key.substr(dot + 1), value);
    }
}

void autoParser::addReversePair(const std::string& path, const std::string& section, const std::string& key,
                                const std::string& value) {
    std::string dotted = zaproTranslator::getInstance()->lookupKey(path, section, key);
    if (dotted.empty()) return;
    if (dotted.size() > kDottedKeyMax) dotted.resize(kDottedKeyMax);
    m_vPairs.emplace_back(dotted, textTrim(value));
}

// ---- grouping ----

void autoParser::getFactoryValue(zaproItem& item) {
    if (strncasecmp(item.kind.c_str(), "bin", 3) == 0) {
        item.value = kFactoryMarker;
        return;
    }
    size_t at = item.path.find("/config/");
    if (at == std::string::npos) {
        ZLOG(LOG_LEVEL_ERROR, "Config Path %s err\n", item.path.c_str());
        item.value.clear();
        return;
    }
    std::string factory = "/phone/factory" + item.path.substr(at + 7);
    std::string value = KOB_SubClass::kobGetRegistryString(factory.c_str(), item.section.c_str(),
                                                           item.key.c_str(), "");
    if (!value.empty() && value[0] == '?') value.erase(0, 1);
    item.value = value;
}

bool autoParser::startsNewGroup(const zaproItem& prev, const zaproItem& next) {
    if (prev.kind != next.kind || prev.path != next.path) return true;
    if (prev.kind != "bin") return false;
    if (prev.usage != next.usage) return true;
    return operationCode(next.usage) != OPERATION_MODIFY && prev.value != next.value;
}

namespace {

// Completes an item for the group: the key as written and the format's boolean sense.
void finishItem(zaproItem& item, const std::string& key, bool bM7, bool bLog) {
    item.changed = false;
    item.name = key;
    if (!bM7 && item.valueType == "!boolean") {
        item.valueType = "boolean";
        if (bLog) ZLOG(LOG_LEVEL_INFO, "Change item[%s] to boolen\n", key.c_str());
    }
}

}  // namespace

bool autoParser::translatePair(const cfgPair& pair, bool bM7, zaproItem& out) {
    out = zaproItem();
    if (!zaproTranslator::getInstance()->lookupItem(pair.first, out)) return false;
    out.value = pair.second;
    finishItem(out, pair.first, bM7, false);
    return true;
}

size_t autoParser::fillItems(size_t pos, itemList& group) {
    if (!group.empty()) {
        ZLOG(LOG_LEVEL_WARNING, "Zapro Item is not empty before filling\n");
        group.clear();
    }
    zaproTranslator* translator = zaproTranslator::getInstance();
    for (; pos < m_vPairs.size(); ++pos) {
        const cfgPair& pair = m_vPairs[pos];
        if (pair.second.empty()) continue;
        auto item = std::make_unique<zaproItem>();
        if (!translator->lookupItem(pair.first, *item)) {
            ZLOG(LOG_LEVEL_WARNING, "Not found item %s\n", pair.first.c_str());
            continue;
        }
        item->value = pair.second;
        if (isFactoryMarker(item->value)) getFactoryValue(*item);
        if (!group.empty() && startsNewGroup(*group.back(), *item)) return pos;
        finishItem(*item, pair.first, m_bM7, true);
        group.push_back(std::move(item));
    }
    return pos;
}

// ---- applying ----

int autoParser::parseAndApply(bool bForce) {
    const char* path = kAutoCfgFile;
    if (!decryptIfNeeded(path)) {
        ZLOG(LOG_LEVEL_ERROR, "Decryption file error!\n");
        return -2;
    }
    bool bM7 = false;
    if (!loadConfigFile(path, bM7)) {
        ZLOG(LOG_LEVEL_ERROR, "Load [%s] fail\n", path);
        return -1;
    }
    if (bForce || isMd5Changed(path)) {
        ZLOG(LOG_LEVEL_INFO, "New MD5. Send start upgrade to GUI!\n");
        runHooks().NotifyGuiUpgrade(0, true);
        m_bMd5Same = false;
    } else {
        ZLOG(LOG_LEVEL_INFO, "MD5 is same! Upgrade [bin|rom]\n");
        m_bMd5Same = true;
    }

    bool bAnyChange = false;
    itemList group;
    itemList romGroup;
    for (size_t pos = 0; pos < m_vPairs.size();) {
        pos = fillItems(pos, group);
        applyGroup(group, romGroup, bAnyChange);
    }
    // Also without a change of this file: what an earlier flush could not write is
    // still pending and goes out now.
    if (kobRegFlushAllFile()) {
        if (bAnyChange) ZLOG(LOG_LEVEL_INFO, "Flush all file end\n");
    } else {
        // Settings that never reached the disk must not count as applied: forget the
        // file's MD5 so the next run applies it again.
        ZLOG(LOG_LEVEL_ERROR, "Flush all file fail, the file will be applied again\n");
        forgetMd5();
    }
    if (!romGroup.empty()) applyDeferredRom(romGroup);

    if (runHooks().IsRebootPending())
        msgBroadpostThreadMsg(kMsgRebootPending, 0, 0);
    else
        runActions();
    ZLOG(LOG_LEVEL_INFO, "Update Parse file Finished!\n");
    return 0;
}

bool autoParser::applyGroup(itemList& group, itemList& romGroup, bool& bAnyChange) {
    if (group.empty()) {
        ZLOG(LOG_LEVEL_WARNING, "Zapro item empty\n");
        return false;
    }
    const zaproItem& first = *group.front();
    if (first.section == "CUSTOM_MAC_CFG_PATH" && first.key == "server_address") m_strCustomMacUrl = first.value;
    int code = kindCode(first.kind);
    if (m_bMd5Same && code != UPGRADER_BIN && code != UPGRADER_ROM) {
        group.clear();
        return false;
    }
    if (code == UPGRADER_ROM && romGroup.empty()) {
        romGroup = std::move(group);
        group.clear();
        return false;
    }
    std::unique_ptr<autoFileUpgrader> upgrader = createUpgrader(code);
    if (!upgrader) {
        ZLOG(LOG_LEVEL_WARNING, "Create file upgrader [%s] fail!\n", first.kind.c_str());
        group.clear();
        return false;
    }
    upgrader->m_bMd5Same = m_bMd5Same;
    zaproItemGroup items;
    for (auto& item : group) items.push_back(item.get());
    bool bChanged = upgrader->upgradeItems(items);
    ZLOG(LOG_LEVEL_INFO, "*** END [%s]\n", bChanged ? "CHANGED" : "NO CHANGE");
    if (m_bMd5Same && !bAnyChange && bChanged) {
        ZLOG(LOG_LEVEL_INFO, "Send start upgrade to GUI!\n");
        runHooks().NotifyGuiUpgrade(0, true);
    }
    bAnyChange = bAnyChange || bChanged;
    upgrader.reset();
    finishGroup(group);
    return bChanged;
}

void autoParser::finishGroup(itemList& group) {
    for (const auto& item : group) {
        if (!item->changed) continue;
        collectActions(item->action);
        if (item->reboot) requestReboot();
    }
    group.clear();
}

void autoParser::applyDeferredRom(itemList& romGroup) {
    std::unique_ptr<autoFileUpgrader> upgrader = createUpgrader(UPGRADER_ROM);
    bool bDone = false;
    if (!upgrader) {
        ZLOG(LOG_LEVEL_WARNING, "Create file upgrader [%s] fail!\n", romGroup.front()->kind.c_str());
    } else {
        upgrader->m_bMd5Same = m_bMd5Same;
        zaproItemGroup items;
        for (auto& item : romGroup) items.push_back(item.get());
        bDone = upgrader->upgradeItems(items);
    }
    if (bDone) {
        requestReboot();
        // Both files apply again once the new firmware runs.
        regHandle h = registryOpen(kSystemIni, kMd5Section);
        registrySetString(h, "MD5_CFG", "");
        registrySetString(h, "MD5_MAC_CFG", "");
        registryFlush(h);
    } else if (upgrader) {
        ZLOG(LOG_LEVEL_WARNING, "Fail upgrade rom\n");
    }
    romGroup.clear();
}

void autoParser::collectActions(const std::string& action) {
    size_t start = 0;
    while (start <= action.size()) {
        size_t end = action.find(';', start);
        if (end == std::string::npos) end = action.size();
        std::string piece = action.substr(start, end - start);
        if (!textTrim(piece).empty() && std::find(m_vActions.begin(), m_vActions.end(), piece) == m_vActions.end())
            m_vActions.push_back(piece);
        start = end + 1;
    }
}

void autoParser::runActions() {
    for (const std::string& action : m_vActions) ZLOG(LOG_LEVEL_INFO, "return [%s]\n", evaluateCalls(action).c_str());
}

// ---- encryption and change detection ----

bool autoParser::isMacFile() const {
    const char* mac = netGetMACText(0, 0);
    return mac && *mac && m_strUrl.find(mac) != std::string::npos;
}

bool autoParser::decryptIfNeeded(const char* path) {
    if (!isEncryptedFile(path)) {
        if (plainFileAllowed()) return true;
        ZLOG(LOG_LEVEL_INFO, "Unencrypted file cannot be updated!\n");
        return false;
    }
    unsigned char key[kCfgAesKeySize] = {};
    bool bSecurity = kobGetProfileInt(kSystemIni, kAutopSection, "decrypt_cfg_use_security_file", 0) == 1;
    bool ok = bSecurity ? fetchSecurityKey(key) : getAesKey(key);
    if (ok && !decryptFile(path, key)) {
        ZLOG(LOG_LEVEL_ERROR, "Decrypt file fail\n");
        ok = false;
    }
    OPENSSL_cleanse(key, sizeof(key));
    return ok;
}

bool autoParser::getAesKey(unsigned char key[16]) {
    std::string text;
    bool bMac = isMacFile();
    if (bMac && kobGetProfileInt(kSystemIni, kAutopSection, "use_build_in_aes_key_16_mac", 0) != 0) {
        if (!deriveMacKey(key)) {
            ZLOG(LOG_LEVEL_ERROR, "AES key must random 'a-z', 'A-Z' or '0-9'\n");
            return false;
        }
        ZLOG(LOG_LEVEL_INFO, "Use build AES key\n");
        return true;
    }
    if (bMac && !m_strMacKey.empty()) {
        ZLOG(LOG_LEVEL_INFO, "Use ZaproInfo MAC AES Key !\n");
        text = m_strMacKey;
    } else if (!m_strComKey.empty()) {
        ZLOG(LOG_LEVEL_INFO, "Use ZaproInfo AES Key !\n");
        text = m_strComKey;
    } else {
        bool bUseCommon = !bMac;
        if (bMac) {
            ZLOG(LOG_LEVEL_INFO, "Use MAC AES KEY\n");
            storedKey("strKeyAES16MAC", kCfgMacKeyPlaceholder, text);
            if (text.empty()) {
                ZLOG(LOG_LEVEL_INFO, "MAC AES KEY empty! Use COM AES KEY\n");
                bUseCommon = true;
            }
        } else {
            ZLOG(LOG_LEVEL_INFO, "Use COM AES KEY\n");
        }
        if (bUseCommon && storedKey("strKeyAES16", "", text)) ZLOG(LOG_LEVEL_INFO, "AES Key is decrypted!\n");
    }
    logKeyLength(text);
    aesKeyFromText(text, key);
    wipe(text);
    return true;
}

bool autoParser::fetchSecurityKey(unsigned char key[16]) {
    std::string url = m_strFileUrl;
    // Only a '.' of the file name starts its extension, not one of the host.
    size_t dot = url.rfind('.');
    size_t slash = url.rfind('/');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) url.erase(dot);
    url += "_Security.enc";
    netUrl target = parseUrl(url);
    if (!isValidUrl(target)) {
        ZLOG(LOG_LEVEL_WARNING, "Invalid URL!\n");
        return false;
    }
    if (!downloadFile(target, kSecurityFile)) {
        ZLOG(LOG_LEVEL_WARNING, "Download security file fail\n");
        return false;
    }
    unsigned char block[kCfgAesBlock];
    std::memset(block, ' ', sizeof(block));
    {
        chFileStdio file(kSecurityFile, "rb");
        if (!file.IsFileOpened()) {
            ZLOG(LOG_LEVEL_ERROR, "Open security file fail\n");
            return false;
        }
        file.Read(block, 1, sizeof(block));
    }
    fsRemoveFile(kSecurityFile);
    unsigned char secKey[kCfgAesKeySize];
    std::string secText = securityFileKey();
    aesKeyFromText(secText, secKey);
    wipe(secText);
    bool ok = aesEcb(secKey, false, block, key, kCfgAesBlock);
    OPENSSL_cleanse(secKey, sizeof(secKey));
    return ok;
}

void autoParser::forgetMd5() {
    if (m_strMd5Record.empty()) return;
    regHandle h = registryOpen(kSystemIni, kMd5Section);
    registrySetString(h, m_strMd5Record.c_str(), "");
    registryFlush(h);
}

bool autoParser::isMd5Changed(const char* path) {
    const char* mac = netGetMACText(0, 0);
    if (mac && *mac && m_strFileUrl.find(std::string(mac) + "-local.cfg") != std::string::npos) return true;
    bool bMac = isMacFile();
    const char* record = bMac ? "MD5_MAC_CFG" : "MD5_CFG";
    regHandle h = registryOpen(kSystemIni, kMd5Section);
    std::string stored = KOB_SubClass::registryGetString(h, record, "");
    std::string md5 = md5OfFile(path);
    if (md5.empty() || md5 == stored) return false;
    m_strMd5Record = record;
    registrySetString(h, record, md5.c_str());
    if (!bMac) registrySetString(h, "MD5_MAC_CFG", "");
    registryFlush(h);
    return true;
}
