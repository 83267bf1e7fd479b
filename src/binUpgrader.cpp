#include "binUpgrader.h"

#include <cstring>
#include <strings.h>

#include "binParser.h"
#include "cfgCrypto.h"
#include "cfgValueRules.h"
#include "log.h"
#include "phoneFiles.h"
#include "platform/files.h"
#include "platform/runStatus.h"
#include "platform/settings.h"
#include "runReport.h"
#include "sysutil.h"
#include "validatorFile.h"

namespace {

// The resource type: the text after the first '.', or the whole usage without one.
std::string resourceType(const std::string& usage) {
    size_t dot = usage.find('.');
    return dot == std::string::npos ? usage : usage.substr(dot + 1);
}

// Line numbers count from 0 on the phone when AutoLine is off.
void adjustLineIds(zaproItemGroup& group) {
    if (kobGetProfileInt(kUserIni, "Sync", "AutoLine", 1) != 0) return;
    for (zaproItem* item : group)
        if (item->valueType == "int.LineID" && item->value != "%NULL%") item->value = storedLineNumber(item->value);
}

std::string sideFileOf(const std::string& target) { return target + ".MD5"; }

// True when the side file is missing or records another digest; one that is there but
// cannot be read counts as the same.
bool differsFromSideFile(const std::string& side, const std::string& digest) {
    if (!pathFileExist(side.c_str())) return true;
    std::string stored;
    if (!fsReadFile(side.c_str(), stored, 32)) return false;
    return stored != digest;
}

}  // namespace

std::string binDownloadName(const netUrl& url) {
    std::string name = binLastComponent(url.path);
    if (name == "." || name == ".." || name.find('\0') != std::string::npos) return std::string();
    return name;
}

std::unique_ptr<autoFileUpgrader> makeBinUpgrader() { return std::make_unique<autoBinUpgrader>(); }

bool autoBinUpgrader::upgradeItems(zaproItemGroup& group) {
    if (group.empty()) {
        ZLOG(LOG_LEVEL_ERROR, "Item list is empty !!\n");
        return false;
    }
    const std::string path = commonItemPath(group);
    if (path.empty()) {
        ZLOG(LOG_LEVEL_INFO, "Not same bin file\n");
        return false;
    }
    zaproItem& first = *group.front();
    ZLOG(LOG_LEVEL_INFO, "*** Upgrade BIN File\n");
    ZLOG(LOG_LEVEL_INFO, "NAME: [ %s ]\n", first.name.c_str());
    const int operation = operationCode(first.usage);
    if (operation != OPERATION_MODIFY && group.size() != 1) {
        ZLOG(LOG_LEVEL_INFO, "Only supported one bin\n");
        return false;
    }
    if (operation != OPERATION_COVER && m_bMd5Same) {
        ZLOG(LOG_LEVEL_INFO, "Bin MD5 is same\n");
        return false;
    }
    std::unique_ptr<autoBinParser> parser = createBinParser(first.fileType, resourceType(first.usage));
    if (!parser) {
        ZLOG(LOG_LEVEL_ERROR, "Create bin parser fail\n");
        return false;
    }
    bool done = false;
    if (operation == OPERATION_MODIFY) {
        adjustLineIds(group);
        done = parser->Modify(path, group);
    } else if (operation == OPERATION_DELETE) {
        done = parser->Delete(path, first.value);
    } else {
        done = downloadAndInstall(first, *parser);
    }
    if (done) first.changed = true;
    return done;
}

bool autoBinUpgrader::downloadAndInstall(zaproItem& item, autoBinParser& parser) {
    netUrl url = parseUrl(item.value);
    const std::string name = isValidUrl(url) ? binDownloadName(url) : std::string();
    if (name.empty()) {
        // No transfer for a URL that names no file: the download would land on "/tmp"
        // itself or beside it.
        ZLOG(LOG_LEVEL_WARNING, "Download bin fail\n");
        return false;
    }
    m_strTempPath = kBinDownloadDir + name;
    runStatus().resource(maskedUrl(url));
    m_strTargetPath = item.path;
    if (!m_strTargetPath.empty() && m_strTargetPath.back() == '/') m_strTargetPath += name;
    const std::string urlKey = validatorUrlKey(url);
    const std::string valFile = validatorFileOf(m_strTargetPath);
    const dlValidators asked =
        m_bForced ? dlValidators() : validatorsFor(valFile, urlKey, recordedDigest(parser.m_bNoTargetFile));
    dlAnswer answer;
    const dlDigestWhileReceiving digestWhileReceiving;  // the change test below needs it
    if (!fsMakeDirs(kBinDownloadDir, 0700) || !conditionalDownload(*this, url, m_strTempPath.c_str(), asked, answer)) {
        ZLOG(LOG_LEVEL_WARNING, "Download bin fail\n");
        runStatus().verdict("not fetched");
        return false;
    }
    if (notModified(asked, answer)) {
        ZLOG(LOG_LEVEL_INFO, "Not modified (304) [%s]\n", maskedUrl(url).c_str());
        ZLOG(LOG_LEVEL_INFO, "MD5 is same\n");
        // What an earlier failed download left there is no part of this answer.
        fsRemoveFile(m_strTempPath.c_str());
        return false;
    }
    ZLOG(LOG_LEVEL_INFO, "Bin file size : %dB\n", static_cast<int>(sysGetFileSize(m_strTempPath.c_str())));
    parser.m_strItemKey = item.key;
    const validatorRecord fresh{urlKey, std::string(), answer.validators};
    bool installed = false;
    const bool changed = isFileChanged(parser.m_bNoTargetFile, answer.szMd5);
    if (!changed) {
        ZLOG(LOG_LEVEL_INFO, "MD5 is same\n");
        // The install stands: the answer's validators are the ones to ask with next time.
        if (recordedDigest(parser.m_bNoTargetFile) == m_szMd5) writeValidators(valFile, fresh);
    } else {
        // No record while the install is under way: a cut before its post-step is done
        // leaves none, and the next run installs again.
        const std::string side = sideFileOf(m_strTargetPath);
        if (pathFileExist(valFile.c_str())) fsRemoveFileDurably(valFile.c_str());
        if (pathFileExist(side.c_str())) fsRemoveFileDurably(side.c_str());
        // The download is removed after the install: it may move into place.
        parser.m_bSourceSpent = true;
        installed = parser.UpgradeFile(m_strTempPath, m_strTargetPath);
        // A side file that cannot be written only costs a second installation next time.
        // With actions to follow, the runner of the actions writes it after them.
        if (installed && parser.m_bPostDone && m_szMd5[0]) recordInstall(item, side, valFile, fresh);
    }
    currentRun().Resource(m_strTargetPath, changed, installed);
    fsRemoveFile(m_strTempPath.c_str());
    runStatus().verdict(installed ? "installed" : changed ? "failed" : "unchanged");
    return installed;
}

void autoBinUpgrader::recordInstall(zaproItem& item, const std::string& side, const std::string& valFile,
                                    validatorRecord fresh) {
    fresh.strMd5 = m_szMd5;
    std::vector<std::pair<std::string, std::string>> records{{side, m_szMd5}};
    const std::string text = validatorFileText(fresh);
    if (!text.empty()) records.emplace_back(valFile, text);
    if (!item.action.empty()) {
        item.records = records;
        return;
    }
    for (const auto& record : records) fsWriteFileAtomic(record.first.c_str(), record.second);
}

void autoBinUpgrader::writeValidators(const std::string& valFile, validatorRecord fresh) {
    fresh.strMd5 = m_szMd5;
    keepValidatorFile(valFile, validatorFileText(fresh));
}

bool autoBinUpgrader::sideFileDecides(bool noTargetFile) const {
    // What is installed is judged by the digest of the download it came from: a scaled
    // image, an edited list or a directory an archive was unpacked into never equals it.
    if (pathFileExist(m_strTargetPath.c_str())) return true;
    const std::string name = binLastComponent(m_strTempPath);
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || noTargetFile) return true;
    const char* ext = name.c_str() + dot + 1;
    return strcasecmp(ext, "bin") == 0 || strcasecmp(ext, "tar") == 0;
}

std::string autoBinUpgrader::recordedDigest(bool noTargetFile) const {
    std::string stored;
    if (!sideFileDecides(noTargetFile) || !fsReadFile(sideFileOf(m_strTargetPath).c_str(), stored, 32)) return "";
    return stored;
}

bool autoBinUpgrader::isFileChanged(bool noTargetFile, const char* fetchedMd5) {
    if (!pathFileExist(m_strTempPath.c_str())) {
        ZLOG(LOG_LEVEL_INFO, "%s not exit\n", m_strTempPath.c_str());
        return true;
    }
    std::string digest = std::strlen(fetchedMd5) == 32 ? std::string(fetchedMd5) : md5OfFile(m_strTempPath.c_str());
    if (digest.size() != 32) {
        ZLOG(LOG_LEVEL_INFO, "Open %s fail\n", m_strTempPath.c_str());
        return false;
    }
    std::memcpy(m_szMd5, digest.c_str(), sizeof(m_szMd5));
    return !sideFileDecides(noTargetFile) || differsFromSideFile(sideFileOf(m_strTargetPath), digest);
}
