#include "autoParser.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

#include <openssl/crypto.h>

#include "callMethod.h"
#include "cfgCrypto.h"
#include "cfgReaders.h"
#include "log.h"
#include "msgIds.h"
#include "phoneFiles.h"
#include "platform/deviceLib.h"
#include "platform/files.h"
#include "platform/msgbus.h"
#include "platform/runStatus.h"
#include "platform/settings.h"
#include "platform/textUtil.h"
#include "runHooks.h"
#include "runReport.h"
#include "sysutil.h"
#include "zaproInfo.h"

namespace {

constexpr const char* kMd5Section = "OLD_VER";
constexpr const char* kSecurityFile = "/tmp/Security.enc";
constexpr size_t kOverrideMax = 31;

std::string boundedCopy(const char* text, size_t max) {
    if (!text) return std::string();
    return std::string(text, strnlen(text, max));
}

// The record of a file's MD5 and, beside it, the validators of its last answer.
const char* md5RecordOf(const std::string& url) {
    const char* mac = netGetMACText(0, 0);
    return mac && *mac && url.find(mac) != std::string::npos ? "MD5_MAC_CFG" : "MD5_CFG";
}

std::string validatorFileOfRecord(const char* record) { return std::string("/config/system/") + record + ".VAL"; }

std::string storedMd5(const char* record) {
    return sysRegGetString(sysRegOpen(kSystemIni, kMd5Section), record, "");
}

// A file named after the MAC with "-local.cfg" is applied on every run.
bool isLocalCustomFile(const std::string& url) {
    const char* mac = netGetMACText(0, 0);
    return mac && *mac && url.find(std::string(mac) + "-local.cfg") != std::string::npos;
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
    if (!m_strPlainCopy.empty()) fsRemoveFile(m_strPlainCopy.c_str());
    wipe(m_strComKey);
    wipe(m_strMacKey);
}

// ---- reading ----

bool autoParser::loadConfigFile(const char* path, bool& bM7) {
    m_vActions.clear();
    m_strReadMd5.clear();
    bool ok = readConfigFile(path, bM7, m_vPairs, &m_unknown, &m_strReadMd5, &m_vMatches);
    m_strReadPath = path;
    m_bM7 = bM7;
    return ok;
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
    std::string value = sysGetRegString(factory.c_str(), item.section.c_str(),
                                                           item.key.c_str(), "");
    if (!value.empty() && value[0] == '?') value.erase(0, 1);
    item.value = value;
}

bool autoParser::startsNewGroup(const zaproItem& prev, const zaproItem& next) {
    if (prev.kind != next.kind || prev.path != next.path) return true;
    if (prev.kind != std::string_view("bin")) return false;
    if (prev.usage != next.usage) return true;
    return operationCode(next.usage) != OPERATION_MODIFY && prev.value != next.value;
}

namespace {

// Completes an item for the group: the key as written and the format's boolean sense.
void finishItem(zaproItem& item, const std::string& key, bool bM7, bool bLog) {
    item.changed = false;
    item.name = key;
    if (!bM7 && item.valueType == std::string_view("!boolean")) {
        item.valueType = "boolean";
        if (bLog) ZLOG(LOG_LEVEL_INFO, "Change item[%s] to boolen\n", key.c_str());
    }
}

// The resources a file has the phone download (for the live view's "N of M"): what the
// resource upgrader fetches, every item of kind "bin" that neither modifies nor deletes.
int resourceDownloads(const cfgPairList& pairs, const cfgMatchList& matches) {
    if (!runStatus().enabled()) return 0;
    zaproTranslator* translator = zaproTranslator::getInstance();
    const bool bMatched = matches.size() == pairs.size();
    int count = 0;
    zaproItem item;  // one for every pair: its strings keep their buffers
    for (size_t i = 0; i < pairs.size(); ++i) {
        if (pairs[i].second.empty() || !translator->buildItem(pairs[i].first, bMatched ? &matches[i] : nullptr, item) ||
            item.kind != std::string_view("bin"))
            continue;
        const int operation = operationCode(item.usage);
        count += operation != OPERATION_MODIFY && operation != OPERATION_DELETE;
    }
    return count;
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
        recycle(group);
    }
    zaproTranslator* translator = zaproTranslator::getInstance();
    const bool bMatched = m_vMatches.size() == m_vPairs.size();
    std::unique_ptr<zaproItem> item;
    for (; pos < m_vPairs.size(); ++pos) {
        const cfgPair& pair = m_vPairs[pos];
        if (pair.second.empty()) continue;
        if (!item) item = spareItem();
        if (!translator->buildItem(pair.first, bMatched ? &m_vMatches[pos] : nullptr, *item)) {
            ZLOG(LOG_LEVEL_WARNING, "Not found item %s\n", pair.first.c_str());
            continue;
        }
        item->value = pair.second;
        if (isFactoryMarker(item->value)) getFactoryValue(*item);
        if (!group.empty() && startsNewGroup(*group.back(), *item)) break;
        finishItem(*item, pair.first, m_bM7, true);
        group.push_back(std::move(item));
    }
    if (item) m_vSpare.push_back(std::move(item));
    return pos;
}

std::unique_ptr<zaproItem> autoParser::spareItem() {
    if (m_vSpare.empty()) return std::make_unique<zaproItem>();
    std::unique_ptr<zaproItem> item = std::move(m_vSpare.back());
    m_vSpare.pop_back();
    return item;
}

zaproItemGroup& autoParser::upgraderView(const itemList& group) {
    m_vView.clear();
    for (const auto& item : group) m_vView.push_back(item.get());
    return m_vView;
}

void autoParser::releaseFile() {
    m_vPairs.clear();
    m_vPairs.shrink_to_fit();
    cfgMatchList().swap(m_vMatches);
    itemList().swap(m_vSpare);
    zaproItemGroup().swap(m_vView);
}

void autoParser::recycle(itemList& group) {
    for (auto& item : group)
        if (item) m_vSpare.push_back(std::move(item));
    group.clear();
}

// ---- applying ----

int autoParser::parseAndApply(bool bForce) {
    // A file too large for this phone's memory fails the run; it must not end the daemon.
    try {
        currentRun().Parsing(kAutoCfgFile);
        int rc = parseAndApplyFile(kAutoCfgFile, bForce);
        currentRun().Parsed(rc, m_bMd5Same);
        return rc;
    } catch (const std::bad_alloc&) {
        registryFinishWrites();
        releaseFile();
        ZLOG(LOG_LEVEL_ERROR, "Out of memory while parsing [%s], nothing more of it is applied\n", kAutoCfgFile);
        currentRun().Parsed(AUTO_PARSE_NO_MEMORY, false);
        runStatus().fileVerdict("refused: too large for this phone's memory");
        return AUTO_PARSE_NO_MEMORY;
    }
}

int autoParser::readFile(const char* path, bool& bM7) {
    const bool bPlain = !isEncryptedFile(path);
    bool bReady = acceptFile(path, bPlain);
    bool bLoaded = bReady && loadConfigFile(path, bM7);
    // With a key set, a file without one valid line may be cipher text whose first bytes
    // happen to pass the plain test: it is decrypted before the file is given up.
    if (bPlain && !bLoaded && aesKeyConfigured() && (bReady || !loadConfigFile(path, bM7))) {
        ZLOG(LOG_LEVEL_INFO, "No valid line in plain file, try to decrypt it\n");
        bReady = decryptWithKey(path);
        bLoaded = bReady && loadConfigFile(path, bM7);
    }
    if (!bReady) {
        m_vPairs.clear();  // what a refused file gave is never applied
        m_vMatches.clear();
        ZLOG(LOG_LEVEL_ERROR, "Decryption file error!\n");
        return -2;
    }
    if (!bLoaded) {
        ZLOG(LOG_LEVEL_ERROR, "Load [%s] fail\n", path);
        return -1;
    }
    return 0;
}

int autoParser::parseAndApplyFile(const char* path, bool bForce) {
    // The record belongs to one file: a forced, local or unchanged file writes none.
    m_strMd5Record.clear();
    m_strMd5New.clear();
    m_strFileMd5.clear();
    m_bNeedsBody = false;
    m_bForced = bForce;
    // The answer belongs to the download just before this call, if that was one of
    // downloadConfigFile.
    validatorRecord answer;
    std::swap(answer, m_answer);
    if (m_bNotModified) return applyNotModified();
    bool bM7 = false;
    int rc = readFile(path, bM7);
    if (rc != 0) {
        runStatus().fileVerdict(rc == -2 ? "refused: not decrypted" : "refused: unreadable");
        return rc;
    }
    runStatus().applying(resourceDownloads(m_vPairs, m_vMatches));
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
    releaseFile();
    // Also without a change of this file: what an earlier flush could not write is
    // still pending and goes out now.
    if (kobRegFlushAllFile()) {
        if (bAnyChange) ZLOG(LOG_LEVEL_INFO, "Flush all file end\n");
        // Only now is every setting of the file on disk; a cut before this point leaves
        // the record as it was, so the next run applies the file again.
        commitMd5();
        recordValidators(answer, bForce);
    } else {
        ZLOG(LOG_LEVEL_ERROR, "Flush all file fail, the file will be applied again\n");
    }
    if (!romGroup.empty()) applyDeferredRom(romGroup);

    if (runHooks().IsRebootPending())
        msgBroadpostThreadMsg(MSG_REBOOT_PENDING, 0, 0);
    else
        runActions();
    writeRecords();
    runStatus().fileVerdict(m_bMd5Same && !bAnyChange ? "unchanged" : "applied");
    ZLOG(LOG_LEVEL_INFO, "Update Parse file Finished!\n");
    return 0;
}

bool autoParser::applyGroup(itemList& group, itemList& romGroup, bool& bAnyChange) {
    if (group.empty()) {
        ZLOG(LOG_LEVEL_WARNING, "Zapro item empty\n");
        return false;
    }
    const zaproItem& first = *group.front();
    int code = kindCode(first.kind);
    // Other upgraders may read the ini files from disk: the settings' writes in flight end first.
    if (code != UPGRADER_CFG) registryFinishWrites();
    const bool bCustomMac = first.section == "CUSTOM_MAC_CFG_PATH" && first.key == "server_address";
    if (bCustomMac) m_strCustomMacUrl = first.value;
    if (bCustomMac || code == UPGRADER_BIN || code == UPGRADER_ROM) m_bNeedsBody = true;
    if (m_bMd5Same && code != UPGRADER_BIN && code != UPGRADER_ROM) {
        recycle(group);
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
        recycle(group);
        return false;
    }
    upgrader->m_bMd5Same = m_bMd5Same;
    upgrader->m_bForced = m_bForced;
    zaproItemGroup& items = upgraderView(group);
    bool bChanged = upgrader->upgradeItems(items);
    if (code == UPGRADER_CFG || code == UPGRADER_PWD) currentRun().SettingsChanged(changedCount(items));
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
        m_vRecords.insert(m_vRecords.end(), item->records.begin(), item->records.end());
        if (item->reboot) requestReboot();
    }
    recycle(group);
}

void autoParser::applyDeferredRom(itemList& romGroup) {
    std::unique_ptr<autoFileUpgrader> upgrader = createUpgrader(UPGRADER_ROM);
    bool bDone = false;
    if (!upgrader) {
        ZLOG(LOG_LEVEL_WARNING, "Create file upgrader [%s] fail!\n", romGroup.front()->kind.c_str());
    } else {
        upgrader->m_bMd5Same = m_bMd5Same;
        upgrader->m_bForced = m_bForced;
        bDone = upgrader->upgradeItems(upgraderView(romGroup));
    }
    if (bDone) {
        requestReboot();
        // Both files apply again once the new firmware runs.
        regHandle h = sysRegOpen(kSystemIni, kMd5Section);
        sysRegSetString(h, "MD5_CFG", "");
        sysRegSetString(h, "MD5_MAC_CFG", "");
        sysRegFlush(h);
    } else if (upgrader) {
        ZLOG(LOG_LEVEL_WARNING, "Fail upgrade rom\n");
    }
    romGroup.clear();
}

void autoParser::collectActions(const std::string& action) {
    if (action.empty()) return;  // most settings have none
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

void autoParser::writeRecords() {
    // A cut before this point leaves no record, so the next run installs again and the
    // actions run again with it.
    for (const auto& record : m_vRecords) fsWriteFileAtomic(record.first.c_str(), record.second);
    m_vRecords.clear();
}

// ---- encryption and change detection ----

bool autoParser::isMacFile() const {
    const char* mac = netGetMACText(0, 0);
    return mac && *mac && m_strUrl.find(mac) != std::string::npos;
}

bool autoParser::decryptIfNeeded(const char* path) {
    return acceptFile(path, !isEncryptedFile(path));
}

bool autoParser::acceptFile(const char* path, bool bPlain) {
    if (bPlain) {
        if (plainFileAllowed()) return true;
        ZLOG(LOG_LEVEL_INFO, "Unencrypted file cannot be updated!\n");
        return false;
    }
    return decryptWithKey(path);
}

bool autoParser::decryptWithKey(const char* path) {
    unsigned char key[kCfgAesKeySize] = {};
    bool bSecurity = kobGetProfileInt(kSystemIni, kAutopSection, "decrypt_cfg_use_security_file", 0) == 1;
    bool ok = bSecurity ? fetchSecurityKey(key) : getAesKey(key);
    if (ok && !decryptFile(path, key)) {
        ZLOG(LOG_LEVEL_ERROR, "Decrypt file fail\n");
        ok = false;
    }
    OPENSSL_cleanse(key, sizeof(key));
    // The plain text holds passwords: it goes when this parser is done with the run.
    if (ok) m_strPlainCopy = path;
    return ok;
}

bool autoParser::aesKeyConfigured() {
    if (kobGetProfileInt(kSystemIni, kAutopSection, "decrypt_cfg_use_security_file", 0) != 0) return true;
    if (!m_strComKey.empty()) return true;
    bool bMac = isMacFile();
    if (bMac && (!m_strMacKey.empty() || kobGetProfileInt(kSystemIni, kAutopSection, "use_build_in_aes_key_16_mac", 0) != 0))
        return true;
    std::string text;
    if (bMac) storedKey("strKeyAES16MAC", kCfgMacKeyPlaceholder, text);
    bool bSet = !text.empty() && text != kCfgMacKeyPlaceholder;
    if (!bSet) {
        storedKey("strKeyAES16", "", text);
        bSet = !text.empty();
    }
    wipe(text);
    return bSet;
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
    bool ok = readSecurityFileKey(kSecurityFile, key);
    fsRemoveFile(kSecurityFile);
    return ok;
}

void autoParser::commitMd5() {
    if (m_strMd5Record.empty()) return;
    // The validators of the old file go before its record does.
    const std::string valFile = validatorFileOfRecord(m_strMd5Record.c_str());
    if (pathFileExist(valFile.c_str())) fsRemoveFileDurably(valFile.c_str());
    regHandle h = sysRegOpen(kSystemIni, kMd5Section);
    sysRegSetString(h, m_strMd5Record.c_str(), m_strMd5New.c_str());
    // A changed common file has the MAC-specific file applied again after it.
    if (m_strMd5Record == "MD5_CFG") sysRegSetString(h, "MD5_MAC_CFG", "");
    if (!sysRegFlush(h)) ZLOG(LOG_LEVEL_ERROR, "Save MD5 of [%s] fail\n", m_strMd5Record.c_str());
    m_strMd5Record.clear();
}

bool autoParser::isMd5Changed(const char* path) {
    if (isLocalCustomFile(m_strFileUrl)) return true;
    const char* record = md5RecordOf(m_strUrl);
    std::string stored = storedMd5(record);
    // The digest the reader computed, once, unless this file was not the last one read.
    std::string md5 = m_strReadPath == path && !m_strReadMd5.empty() ? m_strReadMd5 : md5OfFile(path);
    m_strReadMd5.clear();
    m_strFileMd5 = md5;
    if (md5.empty() || md5 == stored) return false;
    // Written by commitMd5 once the file's settings are on disk.
    m_strMd5Record = record;
    m_strMd5New = md5;
    return true;
}

// ---- conditional requests ----

bool autoParser::downloadConfigFile(const netUrl& url, bool bForce) {
    m_bNotModified = false;
    m_answer = validatorRecord();
    const std::string composed = composeUrl(url);
    const char* record = md5RecordOf(composed);
    const std::string urlKey = validatorUrlKey(url);
    dlValidators asked;
    if (!bForce && !isLocalCustomFile(m_strFileUrl) && !isLocalCustomFile(composed))
        asked = validatorsFor(validatorFileOfRecord(record), urlKey, storedMd5(record));
    dlAnswer answer;
    // A few KiB: the run report takes the digest from the transfer instead of reading the file again.
    const dlDigestWhileReceiving digest;
    if (!conditionalDownload(*this, url, kAutoCfgFile, asked, answer)) return false;
    m_bNotModified = notModified(asked, answer);
    m_answer = validatorRecord{urlKey, std::string(), answer.validators};
    m_strAskedUrl = maskedUrl(url);
    // A 304 brings no file: whatever lies at kAutoCfgFile is another file's.
    if (m_bNotModified) fsRemoveFile(kAutoCfgFile);
    return true;
}

int autoParser::applyNotModified() {
    // The stored MD5 stands; the file's unchanged run would apply nothing of it.
    m_bNotModified = false;
    m_bMd5Same = true;
    ZLOG(LOG_LEVEL_INFO, "Not modified (304) [%s]\n", m_strAskedUrl.c_str());
    ZLOG(LOG_LEVEL_INFO, "MD5 is same! Upgrade [bin|rom]\n");
    if (!kobRegFlushAllFile()) ZLOG(LOG_LEVEL_ERROR, "Flush all file fail, the file will be applied again\n");
    ZLOG(LOG_LEVEL_INFO, "Update Parse file Finished!\n");
    return 0;
}

void autoParser::recordValidators(validatorRecord& answer, bool bForce) {
    if (bForce || isLocalCustomFile(m_strFileUrl) || answer.strUrl.empty()) return;
    const char* record = md5RecordOf(m_strUrl);
    const std::string valFile = validatorFileOfRecord(record);
    answer.strMd5 = m_strFileMd5;
    // Only while the record stands: a flush that failed left the old one.
    const bool stands = !m_bNeedsBody && m_strFileMd5 == storedMd5(record);
    keepValidatorFile(valFile, stands ? validatorFileText(answer) : std::string());
}
