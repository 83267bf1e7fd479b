#include "firmware/romInstaller.h"

#include <arpa/inet.h>
#include <cerrno>

#include "firmware/bootEnv.h"
#include "log.h"
#include "phoneFiles.h"
#include "platform/clock.h"
#include "platform/devactions.h"
#include "platform/files.h"
#include "platform/msgbus.h"
#include "platform/settings.h"
#include "runHooks.h"
#include "sysutil.h"

namespace {

constexpr int kHeadPrefetch = 512;
constexpr int kDownloadAttempts = 3;
constexpr UINT kMsgAskUpgrade = 0x10009;
const char* const kGuiThread = "app_hxPhone";

// Every process but these is stopped before the installation; the GUI ones go last.
const char* const kGuiPrograms[] = {"Lumen.exe", "Orbis.exx"};

std::vector<const char*> keepList() {
    std::vector<const char*> keep = {"sh",   "-sh",   "init",    "syslogd",   "openvpn",  "Vireo.exe",
                                     "pppd", "pppoe", "telnetd", "Lumen.exe", "Orbis.exx"};
    keep.push_back(program_invocation_short_name);
    return keep;
}

bool validUrl(const char* url) {
    if (!url) {
        ZLOG(LOG_LEVEL_WARNING, "Null pointer\n");
        return false;
    }
    if (!isValidUrl(parseUrl(url))) {
        ZLOG(LOG_LEVEL_ERROR, "Invalid server url\n");
        return false;
    }
    return true;
}

// Second and fourth number of a version read as an IPv4 address text.
void versionNumbers(const std::string& version, unsigned& b, unsigned& d) {
    in_addr_t address = ntohl(::inet_addr(version.c_str()));
    b = (address >> 16) & 0xff;
    d = address & 0xff;
}

bool setNeedSync() { return envSet("NeedSync", "1") == 0; }

}  // namespace

bool romVersionAllowed(const std::string& imageVersion, unsigned flags, int downgrade,
                       const std::string& installedVersion) {
    const unsigned skips = romLayout::kFlagForce | romLayout::kFlagSkipOem | romLayout::kFlagSkipVersion;
    if (downgrade != 0 || (flags & skips) != 0) return true;
    unsigned imageB = 0, imageD = 0, installedB = 0, installedD = 0;
    versionNumbers(imageVersion, imageB, imageD);
    versionNumbers(installedVersion, installedB, installedD);
    if (installedB > imageB || (installedB == imageB && imageD < installedD)) {
        ZLOG(LOG_LEVEL_WARNING, "Can't upgrade to this version(%s)!\n", imageVersion.c_str());
        return false;
    }
    return true;
}

// ------------------------------------------------------------------ romInstaller

romInstaller::~romInstaller() = default;

bool romInstaller::Open() { return fileDownload::Open(); }
int romInstaller::Read(char* buffer, int size) { return fileDownload::Read(buffer, size); }
bool romInstaller::Close() { return fileDownload::Close(); }

bool romInstaller::Run(const char* url) {
    if (!url) {
        ZLOG(LOG_LEVEL_WARNING, "Null pointer\n");
        return false;
    }
    if (!SetUrl(url) || !Prepare()) return false;
    Finish();
    return true;
}

bool romInstaller::SetUrl(const char* url) { return validUrl(url); }
bool romInstaller::Prepare() { return false; }
bool romInstaller::Finish() { return false; }

// ------------------------------------------------------------------ ux9_romInstaller

ux9_romInstaller::ux9_romInstaller() : FirmwareUpgrade(256, 524288, true) {}

ux9_romInstaller::~ux9_romInstaller() { closeStream(); }

bool ux9_romInstaller::Open() { return romInstaller::Open(); }
int ux9_romInstaller::Read(char* buffer, int size) { return romInstaller::Read(buffer, size); }
bool ux9_romInstaller::Close() { return romInstaller::Close(); }

void ux9_romInstaller::closeStream() {
    romInstaller::Close();
    // The handle is spent; a later close must not reach a stream that reuses the number.
    m_nHandle = -1;
}

bool ux9_romInstaller::SetUrl(const char* url) {
    if (!validUrl(url)) return false;
    m_strUrl = url;
    return true;
}

bool ux9_romInstaller::fetchAndCheckHead() {
    alignas(4) char head[kHeadPrefetch] = {0};
    int got = readHead(head, kHeadPrefetch);
    ZLOG(LOG_LEVEL_INFO, "DL rom header %d\n", got);
    if (got <= 0) {
        ZLOG(LOG_LEVEL_ERROR, "Error read ROM Head\n");
        return false;
    }
    if (!checkRomHead(head, got)) return false;
    romHeader header;
    parseRomHeader(reinterpret_cast<const unsigned char*>(head), static_cast<size_t>(got), header);
    m_nHeadFlags = header.flags;
    m_strHeadVersion = header.version;
    return true;
}

bool ux9_romInstaller::Prepare() {
    bool ok = fetchAndCheckHead();
    if (ok) {
        int downgrade = kobGetProfileInt(kSystemIni, "AutoProvision", "Downgrade", 0);
        std::string installed = kobGetProfileString("/phone/version", "version", "FIRMWARE_VERSION", "");
        ZLOG(LOG_LEVEL_WARNING, "downgrade value is %d\n", downgrade);
        ok = romVersionAllowed(m_strHeadVersion, m_nHeadFlags, downgrade, installed);
    }
    if (!ok) {
        ZLOG(LOG_LEVEL_INFO, "Rom Head Err\n");
        return false;
    }
    if (!stopForUpgrade()) return false;
    Install();
    if (!m_bToolFailed) return true;
    // The tool may have left the flash half written: not a success. The phone is stopped
    // and "/config" unmounted, so the run still ends with the reboot.
    if (!runHooks().IsRebootPending()) runHooks().RequestReboot();
    return false;
}

bool ux9_romInstaller::stopForUpgrade() {
    THREAD_ID gui = 0;
    while ((gui = msgGetThreadByName(kGuiThread)) == 0) {
        ZLOG(LOG_LEVEL_INFO, "GUI isn't runing, sleep 1s!\n");
        kobSleep(1000);
    }
    if (msgSendMsgToThreadTimeoutEx(gui, kMsgAskUpgrade, 0, 0, 0, nullptr, -1) == 0) {
        ZLOG(LOG_LEVEL_INFO, "talking....update later!\n");
        return false;
    }
    ZLOG(LOG_LEVEL_WARNING, "Kill the part of the process!\n");
    std::vector<const char*> keep = keepList();
    sysKillProcesses(keep.data(), static_cast<int>(keep.size()), 1);
    kobSleep(1000);
    sysKillProcesses(keep.data(), static_cast<int>(keep.size()), 1);
    ZLOG(LOG_LEVEL_INFO, "Sleep 3s wait GUI interface switch and other process exits!\n");
    kobSleep(3000);
    ZLOG(LOG_LEVEL_WARNING, "Kill Gui!\n");
    sysKillProcesses(kGuiPrograms, 2, 0);
    return true;
}

bool ux9_romInstaller::downloadRom() {
    closeStream();
    closeFiles();
    bool opened = true;
    if (!Open()) {
        m_nLastError = ROM_ERR_STREAM_OPEN;
        ZLOG(LOG_LEVEL_ERROR, "url open err\n");
        opened = false;
    } else if (!openRomFile("/tmp/firmware.rom")) {
        m_nLastError = ROM_ERR_ROM_CREATE;
        ZLOG(LOG_LEVEL_ERROR, "rom open err\n");
        opened = false;
    } else if (!openToolFile("/tmp/firmware.too")) {
        m_nLastError = ROM_ERR_TOOL_CREATE;
        ZLOG(LOG_LEVEL_ERROR, "tool open err\n");
        opened = false;
    }
    if (!opened) {
        ZLOG(LOG_LEVEL_ERROR, "download open fail\n");
        return false;
    }
    return streamRom() == 0;
}

bool ux9_romInstaller::Install() {
    if (!allocBuffers()) {
        ZLOG(LOG_LEVEL_ERROR, "create err\n");
        return false;
    }
    bool downloaded = false;
    for (int attempt = 0; attempt < kDownloadAttempts && !downloaded; ++attempt) downloaded = downloadRom();
    closeStream();
    if (!downloaded) {
        removeFiles();
        return false;
    }
    if (blockCount() < 1) {
        ZLOG(LOG_LEVEL_ERROR, "nothing need to install\n");
        removeFiles();
        return false;
    }
    ZLOG(LOG_LEVEL_INFO, "dl rom status:%d\n", m_nLastError);
    ZLOG(LOG_LEVEL_INFO, "To set userenv[NeedSync] to value[1]\n");
    if (!setNeedSync()) {
        ZLOG(LOG_LEVEL_ERROR, "Fail to set user env 'NeedSync' to value '1'!\n");
        return false;
    }
    devActions().syncFileSystems();
    kobSleep(1000);
    devActions().syncFileSystems();
    kobSleep(1000);
    ZLOG(LOG_LEVEL_INFO, "SYNC end\n");
    if (devActions().forceUnmount("/config") != 0)
        ZLOG(LOG_LEVEL_ERROR, "error!! umount error = %s\n\n", kobTransLastError().c_str());
    if (installTool(true, false, false)) return true;
    m_bToolFailed = true;
    return false;
}

bool ux9_romInstaller::Finish() {
    ZLOG(LOG_LEVEL_INFO, "Set userenv NeedSync\n");
    if (setNeedSync()) return true;
    ZLOG(LOG_LEVEL_ERROR, "Set user env NeedSync fail\n");
    return false;
}
