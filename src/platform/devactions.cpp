#include "platform/devactions.h"
#include "platform/actions/backend.h"

#include "log.h"

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/root.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <signal.h>
#include <string>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

int deviceActions::runShell(const char* command) {
    if (!command) return -1;
    int status = std::system(command);
    return status == -1 ? -1 : (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

void deviceActions::syncFileSystems() { ::sync(); }

int actionsWaitExit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

std::atomic<deviceActions*> g_pInstalled{nullptr};

// What a child that could not start its program tells the parent before it exits.
struct startFailure {
    const char* step;  // a literal, at the same address in both processes
    int err;
};

[[noreturn]] void failStart(int reportFd, const char* step) {
    startFailure failure{step, errno};
    ssize_t sent = ::write(reportFd, &failure, sizeof failure);
    (void)sent;
    ::_exit(127);
}

// The child's report: true when it could not start (the report pipe closes on exec).
bool readStartFailure(int fd, startFailure& failure) {
    ssize_t got;
    while ((got = ::read(fd, &failure, sizeof failure)) < 0 && errno == EINTR) {
    }
    return got == static_cast<ssize_t>(sizeof failure);
}

// Waits up to sliceMs of real time for the child to end; returns at once when it has.
void awaitChild(pid_t pid, int sliceMs) {
#ifdef SYS_pidfd_open
    uniqueFd pidFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (pidFd.valid()) {
        pollfd p{pidFd.get(), POLLIN, 0};
        ::poll(&p, 1, sliceMs);
        return;
    }
#endif
    ::poll(nullptr, 0, std::min(sliceMs, 20));
}

thread_local int t_waitLimitMs = -1;

// actionsWaitExit within the thread's limit, on the platform clock.
int waitWithinLimit(pid_t pid, const char* program) {
    if (t_waitLimitMs < 0) return actionsWaitExit(pid);
    constexpr int kSliceMs = 100;
    const int64_t start = platformClock().monotonicMs();
    for (;;) {
        int status = 0;
        pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (got < 0 && errno != EINTR) return -1;
        if (platformClock().monotonicMs() - start >= t_waitLimitMs) break;
        awaitChild(pid, kSliceMs);
    }
    ZLOG(LOG_LEVEL_ERROR, "%s did not end within %d s, killed\n", program, t_waitLimitMs / 1000);
    ::kill(pid, SIGKILL);
    actionsWaitExit(pid);
    return -1;
}

}  // namespace

programWaitLimit::programWaitLimit(int timeoutMs) : m_nSaved(t_waitLimitMs) { t_waitLimitMs = timeoutMs; }
programWaitLimit::~programWaitLimit() { t_waitLimitMs = m_nSaved; }

int actionsSpawn(const std::vector<std::string>& argv, deviceActions::runMode mode, const actionsChildSetup* setup) {
    if (argv.empty() || argv[0].empty()) return -1;
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    char* const* env = setup && setup->environment() ? setup->environment() : environ;
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return -1;
    uniqueFd reportRead(report[0]), reportWrite(report[1]);
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // The program starts with no signal blocked, whatever the calling thread blocks.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (setup)
            if (const char* failed = setup->inChild()) failStart(report[1], failed);
        ::execve(args[0], args.data(), env);
        failStart(report[1], "exec");
    }
    reportWrite.reset();
    startFailure failure{nullptr, 0};
    if (readStartFailure(reportRead.get(), failure)) {
        actionsWaitExit(pid);
        ZLOG(LOG_LEVEL_ERROR, "Cannot run %s (%s: %s)\n", args[0], failure.step, std::strerror(failure.err));
        return -1;
    }
    return mode == deviceActions::RUN_DETACH ? static_cast<int>(pid) : waitWithinLimit(pid, args[0]);
}

int deviceActions::runProgram(const std::vector<std::string>& argv, runMode mode) {
    return actionsSpawn(argv, mode, nullptr);
}

deviceActions& devActions() {
    deviceActions* installed = g_pInstalled.load();
    return installed ? *installed : builtinDevActions();
}

void setDevActions(deviceActions* actions) { g_pInstalled.store(actions); }
