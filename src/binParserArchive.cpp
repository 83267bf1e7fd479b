// The archive parsers: tar resources, VPN files, contact photos and lists, and the custom
// (factory) configuration. Archives are read in-process (platform/archive.h), not by the
// tar tool: every member is decided before a byte is written, so a hostile server cannot
// put links, devices, setuid files or more bytes than the room into the work directory.
// Links of any kind refuse the archive: no resource needs them, and a link judged safe
// on its own can combine with another, or with what the target already holds, to lead out.
// The work directory is removed on every way out.
#include "binParser.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

#include "cfgCrypto.h"
#include "log.h"
#include "phoneFiles.h"
#include "platform/archive.h"
#include "platform/devactions.h"
#include "platform/files.h"
#include "platform/msgbus.h"
#include "platform/root.h"
#include "platform/clock.h"
#include "platform/settings.h"
#include "runHooks.h"
#include "sysutil.h"

namespace {

constexpr int kDefaultMaxMembers = 4096;
constexpr int kDefaultMaxMiB = 64;
constexpr const char* kTarWorkDir = "/tmp/zapro_tar_dir";
constexpr const char* kFactoryWorkDir = "/tmp/FactoryConfig";
constexpr const char* kFactoryRoots[] = {"/tmp/FactoryConfig/factory", "/tmp/FactoryConfig/plovant/factory",
                                         "/tmp/FactoryConfig/phone/factory"};
constexpr const char* kContactListFile = "ContactData.xml";
constexpr const char* kContactPhotoArchive = "photo.tar";
constexpr const char* kContactListTarget = "/config/data/contact_xported.xml";
constexpr const char* kCustomFactoryIni = "/data/customfactory/config/system/system.ini";
constexpr const char* kFactoryScript = "/phone/scripts/factory.sh";
constexpr unsigned MSG_FACTORY_RESET = 0x10103;

std::string joined(const std::string& dir, const std::string& name) { return dir + "/" + name; }

// rm -rf of one path; a link is removed, never followed.
bool removeTree(const std::string& path) {
    fsStatInfo info;
    if (!fsStat(path.c_str(), info, false)) return true;
    if (!info.isDir) return fsRemoveFile(path.c_str());
    return sysClearDir(path.c_str()) == 0 && fsRemoveDir(path.c_str());
}

// Free bytes where target goes: its directory, or the nearest one that exists.
int64_t roomFor(std::string dir) {
    int64_t free = 0;
    unsigned long type = 0;
    while (!fsFreeSpace(dir.empty() ? "/" : dir.c_str(), free, type)) {
        if (dir.empty()) return 0;
        dir = binDirectoryPart(dir);
    }
    return free;
}

// The caps of one unpacking: [AutoProvision] nArchiveMaxMembers and nArchiveMaxMiB, and
// the room left where the files go.
arcLimits archiveLimits(const std::string& targetDir) {
    arcLimits limits;
    int members = kobGetProfileInt(kSystemIni, kAutopSection, "nArchiveMaxMembers", kDefaultMaxMembers);
    int mib = kobGetProfileInt(kSystemIni, kAutopSection, "nArchiveMaxMiB", kDefaultMaxMiB);
    limits.nMaxMembers = static_cast<unsigned>(members > 0 ? members : kDefaultMaxMembers);
    limits.nMaxBytes = std::min<int64_t>(static_cast<int64_t>(mib > 0 ? mib : kDefaultMaxMiB) << 20, roomFor(targetDir));
    return limits;
}

// The archive unpacked into the fresh work directory, every member decided first.
bool unpackArchive(const std::string& archive, arcWorkDir& work, const std::string& targetDir) {
    return arcUnpack(archive, work, archiveLimits(targetDir)) == arcResult::Ok;
}

bool copyEntry(const std::string& from, const std::string& to);

// "cp -r from/* to/": the entries of from into to; names beginning with '.' only when
// withHidden is set (the shell's * leaves them out).
bool copyEntries(const std::string& from, const std::string& to, bool withHidden) {
    std::vector<std::string> names;
    if (!fsListDir(from.c_str(), names)) return false;
    bool ok = true;
    for (const std::string& name : names)
        if (withHidden || name[0] != '.') ok = copyEntry(joined(from, name), joined(to, name)) && ok;
    return ok;
}

// One entry, recursively: files are replaced whole, directories merge. Whatever sits at
// the target is replaced, never written through; the writes resolve beneath the phone
// root without following a link, so a link planted in the target cannot lead them out.
bool copyEntry(const std::string& from, const std::string& to) {
    fsStatInfo source;
    if (!fsStat(from.c_str(), source, false) || !(source.isDir || source.isRegular)) {
        ZLOG(LOG_LEVEL_ERROR, "Unsafe archive member [%s]\n", from.c_str());
        return false;
    }
    fsStatInfo target;
    bool exists = fsStat(to.c_str(), target, false);
    bool ok = false;
    if (source.isDir) {
        if (exists && !target.isDir) exists = !removeTree(to);
        ok = (exists || fsMakeDir(to.c_str(), 0755)) && copyEntries(from, to, true);
    } else {
        if (exists && target.isDir) {
            ok = false;
        } else {
            ok = fsCopyFileAtomic(from.c_str(), to.c_str(), source.mode & 0777);
        }
    }
    if (!ok) ZLOG(LOG_LEVEL_ERROR, "Copy [%s] to [%s] fail\n", from.c_str(), to.c_str());
    return ok;
}

// The directory part of a target path; an empty one would put the files at the root.
bool targetDirectory(const std::string& target, std::string& dir) {
    dir = binDirectoryPart(target);
    return !dir.empty();
}

const char* customRoot() {
    for (const char* root : kFactoryRoots)
        if (pathIsDir(root)) return root;
    return nullptr;
}

// Unpacks a custom configuration; dir is the directory part of the target path.
const char* unpackCustom(const std::string& source, const std::string& target, std::string& dir, arcWorkDir& work) {
    if (target.empty() || !targetDirectory(target, dir)) {
        ZLOG(LOG_LEVEL_ERROR, "Invalid file path %s\n", target.c_str());
        return nullptr;
    }
    if (!unpackArchive(source, work, dir)) return nullptr;
    return customRoot();
}

bool writeCustomFactoryDigest(const std::string& source, const std::string& target) {
    std::string digest = md5OfFile(source.c_str());
    if (digest.empty()) {
        ZLOG(LOG_LEVEL_ERROR, "Can't get file[%s] md5\n", source.c_str());
        return false;
    }
    return fsWriteFileAtomic((target + ".MD5").c_str(), digest);
}

void copyRegistryString(const char* from, const char* to, const char* section, const char* key) {
    std::string value = KOB_SubClass::kobGetRegistryString(from, section, key, "");
    kobSetRegistryString(to, section, key, value.c_str());
}

}  // namespace

// ---- tar archive test and the plain tar resource ---------------------------------------

bool autoTarParser::isTarArchive() {
    const std::string name = binLastComponent(m_strSourcePath);
    size_t dot = name.rfind('.');
    if (dot != std::string::npos && name.compare(dot, std::string::npos, ".tar") == 0) return true;
    chFileStdio file(m_strSourcePath.c_str(), "rb");
    if (!file.IsFileOpened()) {
        ZLOG(LOG_LEVEL_ERROR, "Open file fail\n");
        return false;
    }
    char header[512];
    if (file.Read(header, 1, sizeof(header)) != sizeof(header)) {
        ZLOG(LOG_LEVEL_ERROR, "Can't read 512 byte\n");
        return false;
    }
    const char* magic = header + 257;
    ZLOG(LOG_LEVEL_INFO, "Tar magic number = [%c%c%c%c%c]\n\n", magic[0], magic[1], magic[2], magic[3], magic[4]);
    if (std::memcmp(magic, "ustar", 5) == 0) return true;
    ZLOG(LOG_LEVEL_ERROR, "Tar format no support\n");
    return false;
}

bool autoTarParser::Check() { return CheckSpace() && isTarArchive(); }

bool autoTarParser::Upgrade() {
    std::string dir;
    arcWorkDir work(kTarWorkDir);
    if (!targetDirectory(m_strTargetPath, dir) || !unpackArchive(m_strSourcePath, work, dir)) return false;
    if (sysMakeDirs(dir.c_str()) != 0) return false;
    if (!copyEntries(kTarWorkDir, dir, false)) return false;
    ZLOG(LOG_LEVEL_INFO, "tar upgrade OK!\n");
    return true;
}

bool autoOpenVpnParser::Upgrade() {
    std::string dir;
    arcWorkDir work(kTarWorkDir);
    bool hasDir = targetDirectory(m_strTargetPath, dir);
    if (!unpackArchive(m_strSourcePath, work, dir)) return false;
    if (!hasDir || sysClearDir(dir.c_str()) != 0) {
        ZLOG(LOG_LEVEL_ERROR, "Can't remove directory [%s]\n", dir.c_str());
        return false;
    }
    if (sysMakeDirs(dir.c_str()) != 0) {
        ZLOG(LOG_LEVEL_ERROR, "Can't create directory [%s]\n", dir.c_str());
        return false;
    }
    if (!copyEntries(kTarWorkDir, dir, false)) return false;
    ZLOG(LOG_LEVEL_INFO, "OpenVPN upgrade OK!\n");
    return true;
}

// ---- contact photos and lists ------------------------------------------------------------

namespace {
// Each top-level file of the unpacked photos installed as a contact photo in dir.
bool installPhotos(const std::string& workDir, const std::string& dir) {
    std::list<std::string> names;
    if (sysListFiles(workDir.c_str(), names, false) != 0) {
        ZLOG(LOG_LEVEL_ERROR, "Get filenames fail\n");
        return false;
    }
    for (const std::string& name : names) {
        autoContactPhoto photo;
        if (!photo.UpgradeFile(joined(workDir, name), joined(dir, name)))
            ZLOG(LOG_LEVEL_WARNING, "Upgrade photo [%s] fail\n", name.c_str());
    }
    return true;
}
}  // namespace

bool autoPhotoTarParser::Upgrade() {
    std::string dir;
    arcWorkDir work(kTarWorkDir);
    bool hasDir = targetDirectory(m_strTargetPath, dir);
    if (!unpackArchive(m_strSourcePath, work, dir)) return false;
    if (!hasDir || sysMakeDirs(dir.c_str()) != 0) {
        ZLOG(LOG_LEVEL_ERROR, "Can't create directory [%s]\n", dir.c_str());
        return false;
    }
    return installPhotos(kTarWorkDir, dir);
}

// The archive holds ContactData.xml and photo.tar, unpacked into the work directory (not
// into "/tmp" itself, where the members could replace the service's own files); photo.tar
// is unpacked the same way. The photos go into the target path, the list to its fixed file.
bool autoContactTar::Upgrade() {
    arcWorkDir work(kTarWorkDir);
    if (!unpackArchive(m_strSourcePath, work, binDirectoryPart(kContactListTarget))) return false;
    const std::string photos = joined(kTarWorkDir, kContactPhotoArchive);
    if (pathFileExist(photos.c_str())) {
        arcWorkDir photoWork(joined(kTarWorkDir, "photo"));
        if (!unpackArchive(photos, photoWork, m_strTargetPath) || sysMakeDirs(m_strTargetPath.c_str()) != 0 ||
            !copyEntries(photoWork.Path(), m_strTargetPath, true))
            ZLOG(LOG_LEVEL_WARNING, "Upgrade photo [%s] fail\n", kContactPhotoArchive);
    }
    autoContactParser list;
    return list.UpgradeFile(joined(kTarWorkDir, kContactListFile), kContactListTarget);
}

// ---- custom configuration and custom factory configuration -------------------------------

namespace {
// ".bin" (any case) from the last '.' of the file name.
std::string extensionOf(const std::string& path) {
    const std::string name = binLastComponent(path);
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot);
}

// Custom archives are named ".bin" (any case).
bool hasBinName(const std::string& source, bool factory) {
    std::string ext = extensionOf(source);
    if (strcasecmp(ext.c_str(), ".bin") == 0) return true;
    if (factory)
        ZLOG(LOG_LEVEL_ERROR, "FactoryBin [%s] is not supported!\n", ext.c_str());
    else
        ZLOG(LOG_LEVEL_ERROR, "ConfigBin [%s] is not supported!\n", ext.c_str());
    return false;
}
}  // namespace

bool autoConfigBinParser::CheckSpace() { return checkSpaceFactor(10); }

bool autoConfigBinParser::Check() { return autoTarParser::Check() && hasBinName(m_strSourcePath, false); }

bool autoConfigBinParser::Upgrade() {
    std::string dir;
    arcWorkDir work(kFactoryWorkDir);
    const char* root = unpackCustom(m_strSourcePath, m_strTargetPath, dir, work);
    if (!root) {
        if (!dir.empty()) ZLOG(LOG_LEVEL_ERROR, "Custom config not found\n");
        return false;
    }
    if (sysMakeDirs(dir.c_str()) != 0 || !copyEntries(root, dir, false)) return false;
    runHooks().RequestReboot();
    return true;
}

bool autoFactoryBinParser::CheckSpace() { return checkSpaceFactor(3); }

bool autoFactoryBinParser::Check() { return autoTarParser::Check() && hasBinName(m_strSourcePath, true); }

bool autoFactoryBinParser::Upgrade() {
    arcWorkDir work(kFactoryWorkDir);
    const char* root = unpackCustom(m_strSourcePath, m_strTargetPath, m_strTargetDir, work);
    if (!root) {
        if (!m_strTargetDir.empty()) ZLOG(LOG_LEVEL_ERROR, "Custom factory not found\n");
        return false;
    }
    // The directory becomes a copy of the root, hidden entries included.
    return removeTree(m_strTargetDir) && sysMakeDirs(m_strTargetDir.c_str()) == 0 &&
           copyEntries(root, m_strTargetDir, true);
}

bool autoFactoryBinParser::UpgradePost() {
    if (kobGetProfileInt(kSystemIni, "CustomFactory", "effect_imm", 0) != 1) return true;
    ZLOG(LOG_LEVEL_WARNING, "Reset factory config\n");
    copyRegistryString(kSystemIni, kCustomFactoryIni, "OLD_VER", "MD5_CFG");
    copyRegistryString(kSystemIni, kCustomFactoryIni, "OLD_VER", "MD5_MAC_CFG");
    kobSetRegistryString(kSystemIni, "Factory", "bEnableCustom", "1");
    // The factory script reads these files: they must be on disk before it runs.
    registryFlush(registryOpen(kCustomFactoryIni, "OLD_VER"));
    registryFlush(registryOpen(kSystemIni, "Factory"));
    if (!writeCustomFactoryDigest(m_strSourcePath, m_strTargetPath)) {
        ZLOG(LOG_LEVEL_ERROR, "Save Custom Factory Cfg MD5 fail\n");
        return false;
    }
    ZLOG(LOG_LEVEL_INFO, "Custom factory takes effect immediately!\n");
    kobSetProfileInt(kSystemIni, "CustomFactory", "effect_imm", 0);
    resetToFactory();
    return true;
}

void resetToFactory() {
    ZLOG(LOG_LEVEL_WARNING, "Reset to factory\n");
    if (!runHooks().WaitTalkIdle(5)) return;
    ZLOG(LOG_LEVEL_INFO, "Broad Msg(0x10103, 0, 3)\n");
    msgBroadpostThreadMsg(MSG_FACTORY_RESET, 0, 3);
    devActions().runProgram({kFactoryScript});
    ZLOG(LOG_LEVEL_WARNING, "Sleep 60s\n");
    kobSleep(60000);
    runHooks().RequestReboot();
}
