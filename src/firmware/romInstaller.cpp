#include "firmware/romInstaller.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "firmware/bootEnv.h"
#include "firmware/romSignatureFetch.h"
#include "log.h"
#include "phoneFiles.h"
#include "platform/clock.h"
#include "platform/devactions.h"
#include "platform/files.h"
#include "platform/msgbus.h"
#include "platform/runStatus.h"
#include "platform/settings.h"
#include "platform/textUtil.h"
#include "runHooks.h"
#include "runReport.h"
#include "sysutil.h"

namespace {

constexpr int kHeadPrefetch = 512;
constexpr int kDownloadAttempts = 3;
constexpr int kFtpKind = 2;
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

// The last image that stopped the phone is remembered here, so that it is not tried at
// every power-on.
constexpr const char* kTriedImageFile = "/config/firmware.tried";
// Held by us and by the installer tool we start, for as long as either runs.
constexpr const char* kToolLock = "/tmp/firmware.lock";

// A positive whole-number setting of [AutoProvision]; 0, negative or missing gives def.
int romSetting(const char* key, int def, int max) {
    int value = kobGetProfileInt(kSystemIni, kAutopSection, key, def);
    if (value <= 0) value = def;
    return std::min(value, max);
}

long long romMaxBytes() { return static_cast<long long>(romSetting("nRomMaxSizeMiB", 512, 4095)) << 20; }

struct triedImage {
    std::string url;  // masked: no password goes into the record
    std::string digest;
    std::string version;
    int64_t when = 0;  // wall seconds of the service clock
};

bool loadTriedImage(triedImage& out) {
    std::string text;
    if (!fsReadFile(kTriedImageFile, text, 4096)) return false;
    for (const auto& field : textKeyValueLines(text)) {
        const std::string &key = field.first, &value = field.second;
        if (key == "url") out.url = value;
        else if (key == "digest") out.digest = value;
        else if (key == "version") out.version = value;
        else if (key == "time") out.when = std::atoll(value.c_str());
    }
    return !out.url.empty();
}

bool saveTriedImage(const triedImage& image) {
    const std::string text = "url=" + image.url + "\ndigest=" + image.digest + "\nversion=" + image.version +
                             "\ntime=" + std::to_string(static_cast<long long>(image.when)) + "\n";
    return fsWriteFileAtomic(kTriedImageFile, text);
}

std::string hex32(uint32_t value) {
    char text[9];
    std::snprintf(text, sizeof text, "%08x", value);
    return text;
}

// Any entry counts, a dangling link too: what cannot be read refuses, it does not unsign.
bool firmwareKeyInstalled() {
    fsStatInfo info;
    return fsStat(kFirmwareKeyFile, info, false);
}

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

long long ux9_romInstaller::OpenAt(long long offset) {
    if (offset > 0 && m_nKind == kFtpKind && !headUnchanged()) offset = 0;
    dlSizeLimit limit(romMaxBytes());
    if (offset > 0) {
        bool opened = false;
        {
            dlResumeFrom from(offset, m_validators);
            opened = Open();
        }
        const dlAnswer answer = dl_last_answer();
        if (opened && answer.bResumed && answer.nResumedAt == offset) return offset;
        if (opened) {
            m_validators = answer.validators;
            return 0;
        }
        // A server that answered the range wrongly or refused it may still send it whole;
        // no answer at all (the network) fails the attempt and keeps what was verified.
        if (answer.nStatus == 0) return -1;
        ZLOG(LOG_LEVEL_WARNING, "rom server refused to go on at offset %lld (answer %ld), asking from 0\n", offset,
             answer.nStatus);
    }
    if (!Open()) return -1;
    m_validators = dl_last_answer().validators;
    return 0;
}

int ux9_romInstaller::prefetchHead(char* head) {
    dlSizeLimit limit(romMaxBytes());
    return readHead(head, kHeadPrefetch);
}

bool ux9_romInstaller::headUnchanged() {
    alignas(4) char head[kHeadPrefetch] = {0};
    const int got = prefetchHead(head);
    return got > 0 && hex32(romLayout::crc32(0, head, static_cast<size_t>(got))) == m_strHeadDigest;
}

bool ux9_romInstaller::fetchAndCheckHead() {
    alignas(4) char head[kHeadPrefetch] = {0};
    const int got = prefetchHead(head);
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
    m_strHeadDigest = hex32(romLayout::crc32(0, head, static_cast<size_t>(got)));
    expectRomHead(std::string(head, std::min<size_t>(header.size, static_cast<size_t>(got))));
    return true;
}

bool ux9_romInstaller::headAccepted() {
    bool ok = fetchAndCheckHead();
    if (ok) {
        int downgrade = kobGetProfileInt(kSystemIni, "AutoProvision", "Downgrade", 0);
        std::string installed = kobGetProfileString("/phone/version", "version", "FIRMWARE_VERSION", "");
        ZLOG(LOG_LEVEL_WARNING, "downgrade value is %d\n", downgrade);
        ok = romVersionAllowed(m_strHeadVersion, m_nHeadFlags, downgrade, installed);
    }
    if (!ok) ZLOG(LOG_LEVEL_INFO, "Rom Head Err\n");
    return ok;
}

// The same image was tried before and neither it nor enough time changed since.
bool ux9_romInstaller::triedBefore() {
    triedImage last;
    const std::string url = maskedUrl(parseUrl(m_strUrl));
    if (!loadTriedImage(last) || last.url != url || last.digest != m_strHeadDigest) return false;
    const int hours = romSetting("nRomRetryHours", 24, 24 * 365);
    const int64_t now = static_cast<int64_t>(platformClock().wallSeconds());
    if (now >= last.when + static_cast<int64_t>(hours) * 3600) return false;
    if (now < last.when) {
        // The clock went back: the wait counts from now, so it stays bounded.
        last.when = now;
        saveTriedImage(last);
    }
    ZLOG(LOG_LEVEL_WARNING, "Firmware %s (version %s) was tried before; not tried again until it changes or %d h passed\n",
         url.c_str(), m_strHeadVersion.c_str(), hours);
    return true;
}

void ux9_romInstaller::rememberImage() {
    if (m_bImageRemembered) return;
    m_bImageRemembered = true;
    triedImage image{maskedUrl(parseUrl(m_strUrl)), m_strHeadDigest, m_strHeadVersion,
                      static_cast<int64_t>(platformClock().wallSeconds())};
    if (!saveTriedImage(image)) ZLOG(LOG_LEVEL_ERROR, "Cannot remember the firmware tried in %s\n", kTriedImageFile);
}

// The key is read at the point of use; once it is installed, no image goes without its
// signature, and a key that cannot be used refuses every image rather than none.
bool ux9_romInstaller::prepareSignature() {
    if (!firmwareKeyInstalled()) {
        ZLOG(LOG_LEVEL_WARNING, "Firmware image is unsigned\n");
        return true;
    }
    std::string pem, error;
    if (!fsReadFile(kFirmwareKeyFile, pem, 64 * 1024) ||
        !(m_pFirmwareKey = romSignatureKey::fromPem(pem, false, error))) {
        m_nLastError = ROM_ERR_SIGNATURE;
        ZLOG(LOG_LEVEL_ERROR, "Firmware key %s unusable (%s), no upgrade\n", kFirmwareKeyFile,
             error.empty() ? "unreadable" : error.c_str());
        return false;
    }
    if (!romFetchSignature(m_strUrl, m_strSignature, error)) {
        m_nLastError = ROM_ERR_SIGNATURE;
        ZLOG(LOG_LEVEL_ERROR, "Firmware signature %s %s, no upgrade\n",
             maskedUrl(parseUrl(romSignatureUrl(m_strUrl))).c_str(), error.c_str());
        return false;
    }
    m_pDigest = std::make_unique<romImageDigest>();
    setImageDigest(m_pDigest.get());
    return true;
}

bool ux9_romInstaller::signatureAccepted() {
    // Without a key of Prepare's, only an image streamed while no key is installed passes.
    if (!m_pFirmwareKey && !firmwareKeyInstalled()) return true;
    unsigned char digest[kRomDigestSize];
    if (m_pFirmwareKey && m_pDigest->finish(digest) && m_pFirmwareKey->verify(digest, m_strSignature)) {
        ZLOG(LOG_LEVEL_INFO, "Firmware signature verified\n");
        return true;
    }
    m_nLastError = ROM_ERR_SIGNATURE;
    ZLOG(LOG_LEVEL_ERROR, "Firmware signature does not match the image, nothing installed\n");
    return false;
}

bool ux9_romInstaller::Prepare() {
    runStatus().stage(runStage::firmware, maskedUrl(parseUrl(m_strUrl)));
    if (!headAccepted() || triedBefore() || !prepareSignature()) return false;
    m_toolLock = fsTryLock(kToolLock);
    if (!m_toolLock.valid()) {
        ZLOG(LOG_LEVEL_WARNING, "An installer tool is still running, no new installation\n");
        return false;
    }
    if (!askConsent()) return false;
    if (!allocBuffers()) {
        ZLOG(LOG_LEVEL_ERROR, "create err\n");
        return false;
    }
    // The stream's header is held against the checked one while the phone still runs; an
    // image that cannot even start to stream does not stop the phone.
    m_bHeadReady = openAttempt(true) == 0 && streamHead() == 0;
    if (!m_bHeadReady) {
        closeStream();
        removeFiles();
        if (m_nLastError == ROM_ERR_HEAD_CHANGED) rememberImage();
        return false;
    }
    stopForUpgrade();
    if (Install()) {
        ZLOG(LOG_LEVEL_WARNING, "Firmware %s installed, the phone reboots into it\n", m_strHeadVersion.c_str());
        return true;
    }
    rememberImage();
    // The phone is stopped (and "/config" may be unmounted): only a reboot brings it back.
    ZLOG(LOG_LEVEL_WARNING, "Firmware %s failed (error %d); the phone was stopped for it and reboots\n",
         m_strHeadVersion.c_str(), m_nLastError);
    if (!runHooks().IsRebootPending()) runHooks().RequestReboot();
    return false;
}

// Only a positive answer of the GUI is consent; none in time, or a GUI gone, is a refusal.
bool ux9_romInstaller::askConsent() {
    runStatus().stage(runStage::gui);
    const int guiWait = romSetting("nRomGuiWaitSeconds", 600, 24 * 3600);
    const int64_t start = platformClock().monotonicMs();
    THREAD_ID gui = 0;
    while ((gui = msgGetThreadByName(kGuiThread)) == 0) {
        if (platformClock().monotonicMs() - start >= static_cast<int64_t>(guiWait) * 1000) {
            ZLOG(LOG_LEVEL_WARNING, "GUI did not start within %d s, no upgrade\n", guiWait);
            return false;
        }
        ZLOG(LOG_LEVEL_INFO, "GUI isn't runing, sleep 1s!\n");
        kobSleep(1000);
    }
    const int askWait = romSetting("nRomAskTimeoutSeconds", 600, 24 * 3600);
    const LRESULT reply = msgSendMsgToThreadTimeoutEx(gui, kMsgAskUpgrade, 0, 0, 0, nullptr, askWait * 1000);
    if (reply == 0) {
        ZLOG(LOG_LEVEL_INFO, "talking....update later!\n");
        return false;
    }
    if (reply < 0) {
        ZLOG(LOG_LEVEL_WARNING, "GUI gave no consent to the upgrade (reply %ld within %d s), no upgrade\n",
             static_cast<long>(reply), askWait);
        return false;
    }
    return true;
}

void ux9_romInstaller::stopForUpgrade() {
    ZLOG(LOG_LEVEL_WARNING, "Kill the part of the process!\n");
    std::vector<const char*> keep = keepList();
    sysKillProcesses(keep.data(), static_cast<int>(keep.size()), 1);
    kobSleep(1000);
    sysKillProcesses(keep.data(), static_cast<int>(keep.size()), 1);
    ZLOG(LOG_LEVEL_INFO, "Sleep 3s wait GUI interface switch and other process exits!\n");
    kobSleep(3000);
    ZLOG(LOG_LEVEL_WARNING, "Kill Gui!\n");
    sysKillProcesses(kGuiPrograms, 2, 0);
}

long long ux9_romInstaller::openAttempt(bool fresh) {
    closeStream();
    if (fresh) {
        // No tool of ours reads them (we hold its lock): the space of an earlier image is freed first.
        removeFiles();
        forgetCheckpoint();
    }
    const long long at = OpenAt(resumeOffset());
    bool opened = true;
    if (at < 0) {
        m_nLastError = ROM_ERR_STREAM_OPEN;
        ZLOG(LOG_LEVEL_ERROR, "url open err\n");
        opened = false;
    } else if (!filesOpen() && !openRomFile("/tmp/firmware.rom")) {
        m_nLastError = ROM_ERR_ROM_CREATE;
        ZLOG(LOG_LEVEL_ERROR, "rom open err\n");
        opened = false;
    } else if (!filesOpen() && !openToolFile("/tmp/firmware.too")) {
        m_nLastError = ROM_ERR_TOOL_CREATE;
        ZLOG(LOG_LEVEL_ERROR, "tool open err\n");
        opened = false;
    }
    if (!opened) {
        ZLOG(LOG_LEVEL_ERROR, "download open fail\n");
        return -1;
    }
    return at;
}

bool ux9_romInstaller::Install() {
    if (!m_bHeadReady && !allocBuffers()) {
        ZLOG(LOG_LEVEL_ERROR, "create err\n");
        return false;
    }
    bool downloaded = false;
    runStatus().stage(runStage::firmware);
    bool atBlocks = m_bHeadReady;
    int attempt = 0;
    for (int misses = 0; !downloaded && misses < kDownloadAttempts;) {
        const long long before = resumeOffset();
        bool wentOn = false;
        ++attempt;
        if (atBlocks) {
            downloaded = streamBlocks() == 0;
        } else {
            const long long at = openAttempt(false);
            if (attempt > 1) runStatus().attempt(attempt, at > 0 ? at : -1);
            downloaded = at >= 0 && streamFrom(at) == 0;
            wentOn = at > 0 && resumed();
        }
        atBlocks = false;
        // An attempt that went on and verified more of the image does not use up one of
        // the three: each such attempt is bounded by the image's blocks.
        if (!downloaded && !(wentOn && resumeOffset() > before)) ++misses;
    }
    m_bHeadReady = false;
    closeStream();
    if (!downloaded || !signatureAccepted()) {
        removeFiles();
        return false;
    }
    if (blockCount() < 1) {
        m_nLastError = ROM_ERR_NOTHING;
        ZLOG(LOG_LEVEL_ERROR, "nothing need to install\n");
        removeFiles();
        return false;
    }
    if (toolBytes() == 0) {
        // Nothing could install the blocks: leave the boot environment and "/config" alone.
        m_nLastError = ROM_ERR_NO_TOOL;
        ZLOG(LOG_LEVEL_ERROR, "no installer tool in the image, nothing installed\n");
        removeFiles();
        return false;
    }
    // Remembered while "/config" is still mounted: whatever the tool does, the phone does
    // not install the same image again at the next power-on.
    rememberImage();
    currentRun().FirmwareInstalling();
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
    setToolTimeout(romSetting("nRomToolTimeoutSeconds", 3600, 24 * 3600) * 1000);
    runStatus().stage(runStage::tool);
    if (installTool(true, false, false)) {
        runStatus().firmwareComplete();
        return true;
    }
    m_bToolFailed = true;
    return false;
}

bool ux9_romInstaller::Finish() {
    ZLOG(LOG_LEVEL_INFO, "Set userenv NeedSync\n");
    if (setNeedSync()) return true;
    ZLOG(LOG_LEVEL_ERROR, "Set user env NeedSync fail\n");
    return false;
}
