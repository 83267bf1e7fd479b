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
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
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

namespace {

// fork(2) without the library's fork handlers: the child of a threaded process only makes
// system calls, and a handler could wait for a lock another thread held.
pid_t cloneProcess(unsigned long flags) {
    return static_cast<pid_t>(::syscall(SYS_clone, flags | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
}

[[noreturn]] void execProgram(char* const* args, char* const* env, int reportFd) {
    ::execve(args[0], args, env);
    failStart(reportFd, "exec");
}

// The init of a PID namespace: starts the program as its own child, so that the program
// gets every signal as anywhere else, reaps what the program leaves and passes the
// program's wait status on through statusFd.
[[noreturn]] void runAsInit(char* const* args, char* const* env, const actionsChildSetup& setup, int reportFd,
                            int statusFd) {
    // The program may not trace or inspect its init, which keeps the view's rights.
    ::prctl(PR_SET_DUMPABLE, 0);
    pid_t program = cloneProcess(0);
    if (program < 0) failStart(reportFd, "fork");
    if (program == 0) {
        if (const char* failed = setup.inProgram()) failStart(reportFd, failed);
        execProgram(args, env, reportFd);
    }
    ::close(reportFd);
    int status = 0;
    for (;;) {
        int st = 0;
        pid_t got = ::waitpid(-1, &st, 0);
        if (got == program) status = st;
        if (got < 0 && errno != EINTR) break;
    }
    ssize_t sent = ::write(statusFd, &status, sizeof status);
    (void)sent;
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 127);
}

// The wait status a namespace's init passed on; false when it passed none.
bool readInitStatus(int fd, int& status) {
    ssize_t got;
    while ((got = ::read(fd, &status, sizeof status)) < 0 && errno == EINTR) {
    }
    return got == static_cast<ssize_t>(sizeof status);
}

int exitOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

programWaitLimit::programWaitLimit(int timeoutMs) : m_nSaved(t_waitLimitMs) { t_waitLimitMs = timeoutMs; }
programWaitLimit::~programWaitLimit() { t_waitLimitMs = m_nSaved; }

int actionsSpawn(const std::vector<std::string>& argv, deviceActions::runMode mode, const actionsChildSetup* setup) {
    if (argv.empty() || argv[0].empty()) return -1;
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    char* const* env = setup && setup->environment() ? setup->environment() : environ;
    const unsigned long flags = setup ? setup->cloneFlags() : 0;
    int report[2], statusPipe[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return -1;
    uniqueFd reportRead(report[0]), reportWrite(report[1]);
    if (::pipe2(statusPipe, O_CLOEXEC) != 0) return -1;
    uniqueFd statusRead(statusPipe[0]), statusWrite(statusPipe[1]);
    std::fflush(nullptr);
    pid_t pid = cloneProcess(flags);
    if (pid < 0) {
        ZLOG(LOG_LEVEL_ERROR, "Cannot run %s (%s: %s)\n", args[0], flags ? "unshare" : "fork", std::strerror(errno));
        return -1;
    }
    if (pid == 0) {
        // The program starts with no signal blocked, whatever the calling thread blocks.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (setup)
            if (const char* failed = setup->inChild()) failStart(report[1], failed);
        if (flags & CLONE_NEWPID) runAsInit(args.data(), env, *setup, report[1], statusPipe[1]);
        if (setup)
            if (const char* failed = setup->inProgram()) failStart(report[1], failed);
        execProgram(args.data(), env, report[1]);
    }
    reportWrite.reset();
    statusWrite.reset();
    startFailure failure{nullptr, 0};
    if (readStartFailure(reportRead.get(), failure)) {
        actionsWaitExit(pid);
        ZLOG(LOG_LEVEL_ERROR, "Cannot run %s (%s: %s)\n", args[0], failure.step, std::strerror(failure.err));
        return -1;
    }
    if (mode == deviceActions::RUN_DETACH) return static_cast<int>(pid);
    int rc = waitWithinLimit(pid, args[0]);
    int status = 0;
    if ((flags & CLONE_NEWPID) && readInitStatus(statusRead.get(), status)) return exitOf(status);
    return rc;
}

namespace {

// On the device: a mount namespace of the child's own holds the read-only view.
class deviceConfinement : public actionsChildSetup {
public:
    explicit deviceConfinement(const programGrant& grant) : m_grant(grant) {}
    const char* inChild() const override {
        if (m_grant.grantKind() == programGrant::GRANT_INSTALLER) return nullptr;
        if (::unshare(CLONE_NEWNS) != 0) return "unshare";
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "private mounts";
        if (const char* failed = m_grant.confineWrites()) return failed;
        return m_grant.dropPrivileges();
    }
    char* const* environment() const override { return m_grant.environment(); }

private:
    const programGrant& m_grant;
};

}  // namespace

int deviceActions::runProgram(const std::vector<std::string>& argv, runMode mode,
                              const std::vector<std::string>& writable) {
    programGrant grant = defaultGrant(argv, writable);
    deviceConfinement setup(grant);
    return actionsSpawn(argv, mode, &setup);
}

int deviceActions::runInstallerTool(const std::vector<std::string>& argv, runMode mode) {
    programGrant grant(programGrant::GRANT_INSTALLER, {});
    deviceConfinement setup(grant);
    return actionsSpawn(argv, mode, &setup);
}

deviceActions& devActions() {
    deviceActions* installed = g_pInstalled.load();
    return installed ? *installed : builtinDevActions();
}

void setDevActions(deviceActions* actions) { g_pInstalled.store(actions); }
