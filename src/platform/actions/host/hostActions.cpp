// The host stand-in of the device actions: everything acts inside the phone root, so
// nothing a test or a development run does reaches the machine itself.
#include "platform/devactions.h"
#include "platform/actions/backend.h"
#include "platform/actions/host/hostFlash.h"
#include "platform/actions/host/hostView.h"

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/root.h"
#include "platform/textUtil.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>


namespace {

// Parent pid from /proc/<pid>/stat; the name in parentheses may hold ") ".
int parentOf(int pid) {
    std::string stat;
    if (!fsReadFile(("/proc/" + std::to_string(pid) + "/stat").c_str(), stat, 4096)) return -1;
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    char state = 0;
    int ppid = -1;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) return -1;
    return ppid;
}

bool isOurDescendant(int pid) {
    const int self = static_cast<int>(::getpid());
    // The chain is short; the bound only guards against a racing, recycled pid.
    for (int hops = 0; hops < 4096 && pid > 1; ++hops) {
        int ppid = parentOf(pid);
        if (ppid == self) return true;
        if (ppid <= 0 || ppid == pid) return false;
        pid = ppid;
    }
    return false;
}

void appendRecord(const char* phoneFile, const std::string& line) {
    fsMakeDir("/tmp", 0777);
    chFileStdio file(phoneFile, "a");
    if (!file.IsFileOpened()) return;
    file.Write(line.data(), 1, line.size());
    file.Flush();
}

int fail(int err) {
    errno = err;
    return -1;
}

// Stands in for the device inside the phone root.
class hostDeviceActions : public deviceActions {
public:
    void reboot(const char* reason) override {
        std::string line = std::to_string(static_cast<long long>(platformClock().wallSeconds())) + " " +
                           (reason ? reason : "") + "\n";
        appendRecord("/tmp/.reboot", line);
        std::fflush(nullptr);
        // The device would go down now; static destructors would race other threads.
        ::_exit(0);
    }

    int killProcess(int pid, int sig) override {
        if (pid <= 1 || !isOurDescendant(pid)) return fail(EPERM);
        return ::kill(pid, sig);
    }

    int forceUnmount(const char* path) override {
        if (!path) return fail(EINVAL);
        appendRecord("/tmp/.umount", std::string(path) + "\n");
        return 0;
    }

    void syncFileSystems() override {
        uniqueFd root(::open(phonePath("/").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (root.valid()) ::syncfs(root.get());
    }

    devFd openDevice(const char* path, int flags) override {
        return fsOpenFd(path, flags);
    }

    // The phone's fixed command lines and its programs run in a view of the machine where
    // the phone's paths are the phone root's, so "/tmp/x" in a command is the root's file.
    int runShell(const char* command) override {
        if (!command) return -1;
        return runInstallerTool({"/bin/sh", "-c", command}, RUN_WAIT);
    }

    int runProgram(const std::vector<std::string>& argv, runMode mode,
                   const std::vector<std::string>& writable) override {
        return runInView(argv, mode, defaultGrant(argv, writable));
    }

    int runInstallerTool(const std::vector<std::string>& argv, runMode mode) override {
        return runInView(argv, mode, programGrant(programGrant::GRANT_INSTALLER, {}));
    }

    int mtdGetInfo(int fd, mtdGeometry& out) override { return hostFlashInfo(fd, out); }
    int mtdIsBadBlock(int fd, int64_t offset) override { return hostFlashIsBad(fd, offset); }
    int mtdErase(int fd, uint32_t start, uint32_t length) override { return hostFlashErase(fd, start, length); }

    int lcdIoctl(int, unsigned long, void*) override { return fail(ENOTTY); }

private:
    // The program sees the phone root as "/", so a program of ours resolves no path twice.
    static int runInView(const std::vector<std::string>& argv, runMode mode, programGrant grant) {
        grant.setRootVariable("/");
        hostPhoneView view(phoneRoot(), grant);
        return actionsSpawn(argv, mode, &view);
    }
};

}  // namespace

deviceActions& builtinDevActions() {
    static hostDeviceActions actions;
    return actions;
}

bool devActionsAreReal() { return false; }


namespace {

// What a phone root's override file holds, white space and the given separator left out;
// "" when there is none.
std::string overrideText(const char* phoneFile, size_t maxBytes, char separator = ' ') {
    std::string text;
    if (!fsReadFile(phoneFile, text, maxBytes)) return std::string();
    text.erase(std::remove_if(text.begin(), text.end(), [&](char c) { return c == separator || textIsSpace(c); }),
               text.end());
    return text;
}

}  // namespace

// A phone root may name its MAC address in "/tmp/.mac" (12 hex digits), so that many
// phones can share one network namespace.
bool actionsMacOverride(std::string& hexDigits) {
    std::string digits = overrideText("/tmp/.mac", 64, ':');
    if (digits.size() != 12) return false;
    for (char& c : digits) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    hexDigits = digits;
    return true;
}

// A phone root may say whether its clock is trusted in "/tmp/.clock_trusted" (0 or 1).
int actionsClockTrustOverride() {
    const std::string forced = overrideText("/tmp/.clock_trusted", 16);
    if (forced.empty()) return -1;
    return forced[0] == '0' ? 0 : 1;
}
