/*
 * Gathers the device-level helpers of the program: identifying the phone model, ciphering
 * passwords, ending processes, rebooting, file and directory work, and checked access to settings.
 * The functions keep no state of their own between calls; what lasts lives in the file system, the
 * drivers and the settings store. Model naming is a chain, from the version word in /proc, or a
 * driver's answer when that word is not usable, through seven parsed numbers to a name. The
 * directory functions walk trees by calling themselves, and the settings functions test their
 * pointers or handle before passing the call on.
 */
#include "sysutil.h"

#include "log.h"
#include "phoneFiles.h"
#include "platform/clock.h"
#include "platform/devactions.h"
#include "platform/deviceLib.h"
#include "platform/files.h"
#include "platform/settings.h"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kUnknownVersion = "0.0.0.0.0.0.0";
constexpr unsigned long kLcdGetVersion = 22;
constexpr unsigned long kWatchdogRequest = 0x40045814;  // _IOW('X', 20, int)
constexpr int kWatchdogReboot = 201;
constexpr size_t kMaxJoinedPath = 255;

// Asks a driver for the version; the buffer holds the current text on entry and keeps
// it when the driver does not answer.
bool askDriver(const devFd& fd, char (&buffer)[256]) {
    if (!fd.valid()) return false;
    // The driver writes into a copy, so a call that fails halfway cannot damage the caller's text.
    char answer[256];
    std::memcpy(answer, buffer, sizeof(answer));
    if (devActions().lcdIoctl(fd.get(), kLcdGetVersion, answer) != 0) return false;
    // The answer may fill all 256 bytes, and the callers read it as a C string.
    answer[sizeof(answer) - 1] = '\0';
    std::memcpy(buffer, answer, sizeof(answer));
    return true;
}

// Picks the name by the first version number; only 23 looks further, at the seventh number for the
// name and at bits 0x30 of the fourth for the suffix. For example 23.0.0.16.0.0.7 gives "Spruce"
// plus "T", since 16 is 0x10, while 23.0.0.0.0.0.9 gives "RowanP". An unknown number is logged and
// gets the same name as 0.
std::string modelName(const int field[7]) {
    switch (field[0]) {
    case 0: case 1: case 15: return "Alder";
    case 2: return "Holly";
    case 3: case 8: return "Sorrel";
    case 4: return "Birch";
    case 5: case 14: return "Cedar";
    case 7: case 13: return "Hazel";
    case 10: return "Larch";
    case 11: return "Maple";
    case 21: return "Walnut";
    case 22: return "Pine";
    case 23: {
        std::string name = field[6] > 8 ? "Rowan" : (field[6] == 7 || field[6] == 8) ? "Spruce" : "Teak";
        return name + ((field[3] & 0x30) ? "T" : "P");
    }
    case 25: return "Willow";
    case 27: return "Yew";
    case 28: return "Aspen";
    case 29: return "Beech";
    case 30: return "Cypress";
    case 31: return "Hemlock";
    case 34: return "Juniper";
    case 35: return "Linden";
    case 36: return "Poplar";
    default:
        ZLOG(LOG_LEVEL_WARNING, "Unknown Device ID [%d]!\n", field[0]);
        return "Alder";
    }
}

// Adds a slash only where one is missing, so "/a" and "/a/" with "b" both give "/a/b". An empty
// directory counts as the root.
std::string joinPath(const char* dir, const std::string& name) {
    std::string joined = dir;
    if (joined.empty() || joined.back() != '/') joined += '/';
    return joined + name;
}

// First line of a /proc file, at most 256 bytes; empty when unreadable.
std::string readProcFile(const std::string& pidName, const char* file) {
    std::string data;
    fsReadFile(("/proc/" + pidName + "/" + file).c_str(), data, 256);
    return data;
}

// cmdline with its NULs as blanks, the text after the last "/".
std::string commandName(const std::string& cmdline) {
    // Drops the last byte, normally the NUL that ends the last argument, so that it does not
    // become a trailing blank. "/bin/app", NUL, "-v", NUL comes out as "app -v": a list entry
    // meant to match the command must include its arguments.
    std::string line = cmdline.substr(0, cmdline.size() - 1);
    for (char& c : line)
        if (c == '\0') c = ' ';
    size_t slash = line.rfind('/');
    return slash == std::string::npos ? line : line.substr(slash + 1);
}

// Takes the name between the parentheses of a stat line: "12 (app) S 1" gives "app". False when
// there is no such pair, as with the empty text of a process that has just ended.
bool processName(const std::string& stat, std::string& name) {
    size_t open = stat.find('(');
    if (open == std::string::npos) return false;
    size_t close = stat.find(')', open + 1);
    if (close == std::string::npos) return false;
    name = stat.substr(open + 1, close - open - 1);
    return true;
}

// Either form may match, but the whole text must be equal, case included. A null list matches
// nothing and null entries are passed over.
bool isListed(const std::string& name, const std::string& command, const char* const* names, int count) {
    for (int i = 0; names && i < count; ++i)
        if (names[i] && (name == names[i] || command == names[i])) return true;
    return false;
}

bool hasName(const char* file, const char* section, const char* key) {
    if (file && section && key) return true;
    ZLOG(LOG_LEVEL_WARNING, "Null pointer\n");
    return false;
}

}  // namespace

std::string sysHardwareVersionWord() { return fsReadFirstWord("/proc/hwversion"); }

// The text starts as the all-zero version and is replaced only by something better, so the caller
// gets a parsable version even when neither /proc nor a driver answers.
std::string sysGetHardwareVersion() {
    char text[256];
    std::snprintf(text, sizeof(text), "%s", kUnknownVersion);
    const std::string word = sysHardwareVersionWord();
    if (!word.empty()) {
        std::snprintf(text, sizeof(text), "%s", word.c_str());
        // A word starting with "0" is kept as a fallback while the drivers are asked; any other is
        // final and no device is opened.
        if (text[0] != '0') return text;
    }
    devFd lcd = devActions().openDevice("/dev/lcd0", O_RDWR | O_SYNC);
    if (!lcd.valid()) {
        ZLOG(LOG_LEVEL_ERROR, "Can't open lcd0\n");
        return text;
    }
    // The keypad driver is opened only when the LCD driver opened but gave no answer. If both
    // fail, the text from /proc or the zero version stands.
    if (!askDriver(lcd, text)) askDriver(devActions().openDevice("/dev/keypad0", O_RDWR | O_SYNC), text);
    return text;
}

void sysGetDeviceName(char* buffer, int size) {
    if (!buffer || size <= 0) {
        ZLOG(LOG_LEVEL_WARNING, "Null pointer\n");
        return;
    }
    std::snprintf(buffer, static_cast<size_t>(size), "%s", sysGetDeviceName().c_str());
}

std::string sysGetDeviceName() {
    // Numbers that sscanf cannot read stay 0, so a short version such as "4.1" still yields a
    // model.
    int field[7] = {0, 0, 0, 0, 0, 0, 0};
    std::string version = sysGetHardwareVersion();
    std::sscanf(version.c_str(), "%d.%d.%d.%d.%d.%d.%d", &field[0], &field[1], &field[2], &field[3], &field[4],
                &field[5], &field[6]);
    return modelName(field);
}

// Only the exact value "0" turns ciphering off; a missing or empty setting counts as on.
int sysEnLockEnabled() {
    std::string value = kobGetProfileString(kUserIni, "PhoneSetting", "EnLock", "");
    return value == "0" ? 0 : 1;
}

// A failed cipher leaves the text as it was and says so, rather than emptying it.
int sysDecryptPassword(std::string& text) {
    if (text.empty() || !sysEnLockEnabled()) return 0;
    char buffer[kPwDataSize] = {0};
    if (pw_data_decrypt(text.c_str(), buffer) != 0) return 0;
    text = buffer;
    std::memset(buffer, 0, sizeof(buffer));
    return 1;
}

// Returns 1 only when the text was replaced; 0 covers both ciphering switched off and a failed
// cipher, with the text unchanged. Unlike decryption, an empty text is also handed to the cipher.
int sysEncryptPassword(std::string& text) {
    if (!sysEnLockEnabled()) return 0;
    char buffer[kPwDataSize] = {0};
    if (pw_data_encrypt(text.c_str(), buffer) != 0) return 0;
    text = buffer;
    return 1;
}

// With keep 0 the listed processes are killed; with any other value the list names the survivors
// and the rest are killed, so a null or empty list then spares only the exceptions below. Returns
// -14 when /proc cannot be listed, else 0, which does not tell whether anything was killed.
int sysKillProcesses(const char* const* names, int count, int keep) {
    std::vector<std::string> entries;
    if (!fsListDir("/proc", entries)) {
        ZLOG(LOG_LEVEL_INFO, "failed to open proc\n");
        return -14;
    }
    const int self = static_cast<int>(::getpid());
    const int parent = static_cast<int>(::getppid());
    for (const std::string& entry : entries) {
        // Processes are the entries of /proc whose names begin with a digit.
        if (!std::isdigit(static_cast<unsigned char>(entry[0]))) continue;
        int pid = std::atoi(entry.c_str());
        // This process, its parent and init are spared whatever the list says.
        if (pid == self || pid == parent || pid == 1) continue;
        std::string cmdline = readProcFile(entry, "cmdline");
        // Kernel threads have an empty cmdline, and so does a process that ended after the
        // listing.
        if (cmdline.empty()) continue;
        std::string name;
        if (!processName(readProcFile(entry, "stat"), name)) continue;
        bool listed = isListed(name, commandName(cmdline), names, count);
        // Skips unless being listed agrees with the mode: a listed name with keep 1 compares true
        // with false and is left alone, with keep 0 true with true and goes on to be killed.
        if (listed != (keep == 0)) continue;
        devActions().killProcess(pid, SIGKILL);
        devActions().killProcess(pid, SIGTERM);
    }
    return 0;
}

// Blocks the caller for up to about twelve seconds. The watchdog is tried first, after two syncs
// with pauses that give pending writes time to reach storage.
int sysRebootPhone() {
    ZLOG(LOG_LEVEL_WARNING, "Reboot by watchdog\n");
    devFd keypad = devActions().openDevice("/dev/keypad0", O_RDWR | O_SYNC);
    if (keypad.get() > 0) {
        fsSync();
        kobSleep(1000);
        fsSync();
        kobSleep(1000);
        int value = kWatchdogReboot;
        devActions().lcdIoctl(keypad.get(), kWatchdogRequest, &value);
        keypad.reset();
    }
    // Reached also after the watchdog request was made: a working watchdog resets the phone during
    // the wait below, so going past it means that way did not work.
    ZLOG(LOG_LEVEL_ERROR, "Reboot by watchdog fail\n");
    ZLOG(LOG_LEVEL_INFO, "Sleep 10s for watchdog\n");
    kobSleep(10000);
    ZLOG(LOG_LEVEL_WARNING, "Reboot by syscall\n");
    devActions().reboot("sysRebootPhone");
    return -1;
}

// Returns -1 for a null path or a failed stat, which keeps an error apart from an empty file's 0.
int64_t sysGetFileSize(const char* path) {
    if (!path) {
        ZLOG(LOG_LEVEL_WARNING, "Null pointer\n");
        return -1;
    }
    fsStatInfo info;
    return fsStat(path, info) ? info.size : -1;
}

int64_t sysGetDirSize(const char* path) {
    if (!path) {
        ZLOG(LOG_LEVEL_WARNING, "Null pointer\n");
        return -1;
    }
    fsStatInfo info;
    // An entry that vanished or cannot be read counts as 0, so the sum goes on without it.
    if (!fsStat(path, info, false)) return 0;
    if (!info.isDir) return info.size;
    std::vector<std::string> names;
    if (!fsListDir(path, names)) return 0;
    // The directory's own size is part of the total, so an empty directory need not give 0.
    int64_t total = info.size;
    for (const std::string& name : names) {
        std::string joined = std::string(path) + "/" + name;
        // One path over the limit makes this whole directory count 0, including what was added so
        // far; the level above still adds its other entries.
        if (joined.size() > kMaxJoinedPath) {
            ZLOG(LOG_LEVEL_ERROR, "filename length > 255\n");
            return 0;
        }
        total += sysGetDirSize(joined.c_str());
    }
    return total;
}

// Takes the path of a file about to be written and measures the file system of its directory,
// creating that directory if needed. 0 stands for failure as well as for a full file system.
int64_t sysGetFreeSpace(const char* filePath) {
    if (!filePath) {
        ZLOG(LOG_LEVEL_WARNING, "Null pointer\n");
        return 0;
    }
    std::string path = filePath;
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return 0;
    // Paths beginning with "/tmp" get a fixed 60 MiB (60 * 1024 * 1024), without creating or
    // measuring anything.
    if (path.compare(0, 4, "/tmp") == 0) return 62914560;
    std::string dir = path.substr(0, slash);
    if (sysMakeDirs(dir.c_str()) != 0) {
        ZLOG(LOG_LEVEL_ERROR, "Create directory %s fail\n", dir.c_str());
        return 0;
    }
    int64_t freeBytes = 0;
    unsigned long type = 0;
    // A file at the root, such as "/a.bin", has an empty directory part, which must be asked about
    // as "/".
    if (!fsFreeSpace(dir.empty() ? "/" : dir.c_str(), freeBytes, type)) return 0;
    if (type == 0x72b6) {
        ZLOG(LOG_LEVEL_INFO, "jffs2 file system, decrease 64K\n");
        // The result can drop below zero: 40000 free bytes give -25536. Callers must compare it as
        // a signed number.
        freeBytes -= 65536;
    }
    return freeBytes;
}

int sysMakeDirs(const char* path) {
    if (!path) return -1;
    // "" is the directory part of a file at the root, which is there.
    if (!*path) return 0;
    return fsMakeDirs(path, 0777) ? 0 : -1;
}

// Empties the directory but leaves it in place. An entry that cannot be removed is logged and the
// rest still go, so 0 does not prove that the directory is empty; a failed lstat stops the work
// with -1.
int sysClearDir(const char* dir) {
    std::vector<std::string> names;
    if (!dir || !fsListDir(dir, names)) {
        ZLOG(LOG_LEVEL_WARNING, "Null pointer\n");
        return -1;
    }
    // Digest side files first: one left without its file would make the next run say
    // "MD5 is same" and not install the file again.
    std::stable_partition(names.begin(), names.end(), [](const std::string& name) {
        // The name must be longer than the suffix and match its case: "a.MD5" moves to the front,
        // ".MD5" and "a.md5" do not.
        return name.size() > 4 && name.compare(name.size() - 4, 4, ".MD5") == 0;
    });
    for (const std::string& name : names) {
        std::string joined = std::string(dir) + "/" + name;
        fsStatInfo info;
        // The false asks about the entry itself, so a link to a directory is removed as a file and
        // its target is not cleared.
        if (!fsStat(joined.c_str(), info, false)) {
            ZLOG(LOG_LEVEL_ERROR, "lstat error\n");
            return -1;
        }
        if (!info.isDir) {
            if (!fsRemoveFile(joined.c_str())) ZLOG(LOG_LEVEL_WARNING, "Can't remove file [%s]\n", joined.c_str());
        } else if (sysClearDir(joined.c_str()) != 0 || !fsRemoveDir(joined.c_str())) {
            ZLOG(LOG_LEVEL_WARNING, "Can't remove dir [%s]\n", joined.c_str());
        }
    }
    // So that a power cut does not bring back what was removed.
    fsSyncPath(dir);
    return 0;
}

int sysListFiles(const char* dir, std::list<std::string>& files, bool fullPath) {
    std::vector<std::string> names;
    if (!dir || !fsListDir(dir, names)) {
        ZLOG(LOG_LEVEL_WARNING, "Null pointer\n");
        return -1;
    }
    // Cleared only once the directory could be listed, so a null or unreadable one leaves the
    // caller's list alone. An lstat failure later returns -1 with the list partly filled.
    files.clear();
    for (const std::string& name : names) {
        std::string joined = joinPath(dir, name);
        fsStatInfo info;
        if (!fsStat(joined.c_str(), info, false)) {
            ZLOG(LOG_LEVEL_ERROR, "lstat error\n");
            return -1;
        }
        if (!info.isDir) files.push_back(fullPath ? joined : name);
    }
    return 0;
}

// A write that fails is reported and leaves the target as it was: the caller must not
// install a truncated copy, and a power cut must not leave one.
int sysCopyFile(const char* source, const char* target) {
    if (!source || !target) return -1;
    fsCopyFailure failure = fsCopyFailure::none;
    if (fsCopyFileAtomic(source, target, 0644, &failure)) return 0;
    if (failure == fsCopyFailure::sourceOpen)
        ZLOG(LOG_LEVEL_INFO, "Source [%s] can't open! \n\n", source);
    else if (failure == fsCopyFailure::targetOpen)
        ZLOG(LOG_LEVEL_INFO, "Target [%s] can't open! \n\n", target);
    else
        ZLOG(LOG_LEVEL_ERROR, "Copy [%s] to [%s] fail: %s\n", source, target, kobTransLastError().c_str());
    return -1;
}

// ---- checked settings access -------------------------------------------------------------

std::string sysGetRegString(const char* file, const char* section, const char* key, const char* def) {
    // A null default becomes "", because a std::string must not be built from a null pointer.
    if (!hasName(file, section, key)) return def ? def : "";
    return KOB_SubClass::kobGetRegistryString(file, section, key, def ? def : "");
}

bool sysSetRegString(const char* file, const char* section, const char* key, const char* value) {
    if (!hasName(file, section, key) || !value) return false;
    return kobSetRegistryString(file, section, key, value);
}

// Returns the value that was there before the write. An empty result may mean no earlier value or
// a null argument, and the outcome of the write is not reported.
std::string sysSwapRegString(const char* file, const char* section, const char* key, const char* value) {
    if (!hasName(file, section, key) || !value) return "";
    std::string previous = KOB_SubClass::kobGetRegistryString(file, section, key, "");
    kobSetRegistryString(file, section, key, value);
    return previous;
}

// A null handle may be passed on to the sysReg functions below, which then give the default or
// false.
regHandle sysRegOpen(const char* file, const char* section) {
    if (!file || !section) {
        ZLOG(LOG_LEVEL_WARNING, "Null pointer\n");
        return nullptr;
    }
    return registryOpen(file, section);
}

int sysRegGetInt(regHandle h, const char* key, int def) {
    if (!h) {
        ZLOG(LOG_LEVEL_INFO, "File handle NULL\n");
        return def;
    }
    if (!key) {
        ZLOG(LOG_LEVEL_WARNING, "Null pointer\n");
        return def;
    }
    return registryGetInt(h, key, def);
}

std::string sysRegGetString(regHandle h, const char* key, const char* def) {
    if (!h) {
        ZLOG(LOG_LEVEL_INFO, "File handle NULL\n");
        return def ? def : "";
    }
    if (!key) {
        ZLOG(LOG_LEVEL_WARNING, "Null pointer\n");
        return def ? def : "";
    }
    return KOB_SubClass::registryGetString(h, key, def ? def : "");
}

bool sysRegSetString(regHandle h, const char* key, const char* value) {
    if (!h) {
        ZLOG(LOG_LEVEL_INFO, "File handle NULL\n");
        return false;
    }
    if (!key || !value) {
        ZLOG(LOG_LEVEL_WARNING, "Null pointer\n");
        return false;
    }
    return registrySetString(h, key, value);
}

bool sysRegFlush(regHandle h) {
    if (!h) {
        ZLOG(LOG_LEVEL_INFO, "File handle NULL\n");
        return false;
    }
    return registryFlush(h);
}

int sysPeerReplyWaitMs() {
    constexpr int kDefaultSeconds = 60;
    constexpr int kMaxSeconds = 24 * 3600;
    int seconds = kobGetProfileInt(kSystemIni, kAutopSection, "PeerReplyTimeout", kDefaultSeconds);
    if (seconds <= 0) seconds = kDefaultSeconds;
    // The cap of 86400 seconds keeps the product at 86400000, well within an int. A setting of 0
    // or less gives the default, 60000 ms.
    if (seconds > kMaxSeconds) seconds = kMaxSeconds;
    return seconds * 1000;
}
