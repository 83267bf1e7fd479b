#include "platform/devactions.h"

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/root.h"

#include <atomic>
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

int deviceActions::runShell(const char* command) {
    if (!command) return -1;
    int status = std::system(command);
    return status == -1 ? -1 : (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

namespace {
std::atomic<deviceActions*> g_pInstalled{nullptr};

int waitExit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// fork/exec of argv in the child; the child may first run prepare (working directory,
// environment). 127 is the exit status of a program that could not be started.
int spawnProgram(const std::vector<std::string>& argv, deviceActions::runMode mode,
                 void (*prepare)()) {
    if (argv.empty() || argv[0].empty()) return -1;
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (prepare) prepare();
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    return mode == deviceActions::RUN_DETACH ? static_cast<int>(pid) : waitExit(pid);
}
}  // namespace

int deviceActions::runProgram(const std::vector<std::string>& argv, runMode mode) {
    return spawnProgram(argv, mode, nullptr);
}

deviceActions& devActions() {
    deviceActions* installed = g_pInstalled.load();
    return installed ? *installed : builtinDevActions();
}

void setDevActions(deviceActions* actions) { g_pInstalled.store(actions); }

// The device build compiles src/platform/device/ with ZAPR_DEVICE_ACTIONS defined and
// takes the real actions from there.
#ifndef ZAPR_DEVICE_ACTIONS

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

std::string realPathOf(int fd) {
    char link[64];
    std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    char target[4096];
    ssize_t n = ::readlink(link, target, sizeof(target) - 1);
    if (n <= 0) return "";
    return std::string(target, static_cast<size_t>(n));
}

struct fileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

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

    devFd openDevice(const char* path, int flags) override {
        if (!path) return devFd();
        return devFd(::open(phonePath(path).c_str(), flags | O_CLOEXEC));
    }

    int runShell(const char* command) override {
        if (!command) return -1;
        std::fflush(nullptr);
        pid_t pid = ::fork();
        if (pid < 0) return -1;
        if (pid == 0) {
            std::string root = phoneRoot().empty() ? "/" : phoneRoot();
            if (::chdir(root.c_str()) != 0) ::_exit(127);
            ::setenv("ZAPR_ROOT", root.c_str(), 1);
            ::execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return waitExit(pid);
    }

    int mtdGetInfo(int fd, mtdGeometry& out) override {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return -1;
        if (!S_ISREG(st.st_mode)) return fail(ENOTTY);
        out.type = 3;       // MTD_NORFLASH
        out.flags = 0x400;  // MTD_WRITEABLE
        out.size = static_cast<uint32_t>(st.st_size);
        out.eraseSize = kHostMtdEraseSize;
        out.writeSize = 1;
        return 0;
    }

    int mtdIsBadBlock(int fd, int64_t offset) override {
        mtdGeometry geometry;
        if (mtdGetInfo(fd, geometry) != 0) return -1;
        if (offset < 0 || offset >= static_cast<int64_t>(geometry.size)) return fail(EINVAL);
        return isListedBad(fd, offset / kHostMtdEraseSize) ? 1 : 0;
    }

    int mtdErase(int fd, uint32_t start, uint32_t length) override {
        mtdGeometry geometry;
        if (mtdGetInfo(fd, geometry) != 0) return -1;
        uint64_t end = static_cast<uint64_t>(start) + length;
        if (start % kHostMtdEraseSize != 0 || length % kHostMtdEraseSize != 0 || end > geometry.size)
            return fail(EINVAL);
        for (uint64_t block = start / kHostMtdEraseSize; block < end / kHostMtdEraseSize; ++block)
            if (isListedBad(fd, static_cast<int64_t>(block))) return fail(EIO);
        std::string ones(kHostMtdEraseSize, '\xff');
        for (uint64_t at = start; at < end; at += kHostMtdEraseSize)
            if (::pwrite(fd, ones.data(), ones.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(ones.size()))
                return fail(EIO);
        return 0;
    }

    int lcdIoctl(int fd, unsigned long request, void* arg) override { return fail(ENOTTY); }

private:
    // The bad-block list sits beside the real file behind the fd.
    static bool isListedBad(int fd, int64_t block) {
        std::string path = realPathOf(fd);
        if (path.empty()) return false;
        // The list is a host path already, so it is opened without mapping again.
        std::unique_ptr<FILE, fileCloser> list(std::fopen((path + kHostMtdBadBlockSuffix).c_str(), "r"));
        if (!list) return false;
        char line[64];
        bool bad = false;
        while (!bad && std::fgets(line, sizeof(line), list.get())) {
            char* end = nullptr;
            long long offset = std::strtoll(line, &end, 0);
            if (end != line && offset >= 0 && offset / kHostMtdEraseSize == block) bad = true;
        }
        return bad;
    }
};

}  // namespace

deviceActions& builtinDevActions() {
    static hostDeviceActions actions;
    return actions;
}

bool devActionsAreReal() { return false; }

#endif  // ZAPR_DEVICE_ACTIONS
