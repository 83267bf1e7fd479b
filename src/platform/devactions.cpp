#include "platform/devactions.h"
#include "platform/actions/backend.h"

#include "log.h"

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/root.h"
#include "platform/settings.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <signal.h>
#include <string>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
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
    int rc = actionsWaitExit(pid);
    int status = 0;
    if ((flags & CLONE_NEWPID) && readInitStatus(statusRead.get(), status)) return exitOf(status);
    return rc;
}

namespace {

constexpr const char* kProgramPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// The phone's own script that resets the settings: it rewrites root's files in /config.
constexpr const char* kFactoryScriptPath = "/phone/scripts/factory.sh";
// tar, while archives are unpacked by it: root's files, but only its work directory.
constexpr const char* kTarPath = "/bin/tar";
constexpr unsigned kDefaultProgramId = 65534;

struct programLimit {
    int resource;
    rlim_t value;
};
// Enough for the phone's scripts and an image conversion, too little to stall the phone.
constexpr programLimit kProgramLimits[] = {
    {RLIMIT_CPU, 120},
    {RLIMIT_FSIZE, 64u << 20},
    {RLIMIT_AS, 1024u << 20},
    {RLIMIT_NOFILE, 64},
    {RLIMIT_CORE, 0},
};

unsigned programId(const char* key) {
    int id = kobGetProfileInt("/config/system/system.ini", "AutoProvision", key, static_cast<int>(kDefaultProgramId));
    // Root, or no id at all, would give the program back what it is meant not to have.
    return id > 0 ? static_cast<unsigned>(id) : kDefaultProgramId;
}

#ifdef SYS_mount_setattr
struct viewMountAttr {
    uint64_t attr_set, attr_clr, propagation, userns_fd;
};
constexpr uint64_t kAttrReadOnly = 0x1, kAttrNoSuid = 0x2;
constexpr unsigned kAtRecursive = 0x8000;

int setMountAttr(const char* path, unsigned flags, uint64_t set, uint64_t clear) {
    viewMountAttr attr{set, clear, 0, 0};
    return static_cast<int>(::syscall(SYS_mount_setattr, AT_FDCWD, path, flags, &attr, sizeof attr));
}
#endif

// The id calls go straight to the kernel: the library's wrappers would wait for threads that
// only the parent has.
#ifdef SYS_setresuid32
constexpr long kSetGroups = SYS_setgroups32, kSetResGid = SYS_setresgid32, kSetResUid = SYS_setresuid32;
#else
constexpr long kSetGroups = SYS_setgroups, kSetResGid = SYS_setresgid, kSetResUid = SYS_setresuid;
#endif

bool capabilitiesCleared() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

programGrant::programGrant(kind k, const std::vector<std::string>& writable)
    : m_eKind(k), m_nUid(k == GRANT_CONFINED ? programId("nProgramUid") : 0),
      m_nGid(k == GRANT_CONFINED ? programId("nProgramGid") : 0) {
    for (const std::string& w : writable)
        if (!w.empty() && w[0] == '/' && w.find("/../") == std::string::npos) m_vWritable.push_back(w);
    m_vEnvText.push_back(std::string("PATH=") + kProgramPath);
    pointEnvironment();
}

void programGrant::setRootVariable(const char* root) {
    m_vEnvText.push_back(std::string("ZAPR_ROOT=") + root);
    pointEnvironment();
}

void programGrant::pointEnvironment() {
    m_vEnv.clear();
    for (std::string& text : m_vEnvText) m_vEnv.push_back(&text[0]);
    m_vEnv.push_back(nullptr);
}

// Child side from here: system calls only.

// A writable directory of the service's own (a download's or a work directory) becomes the
// program user's, so that it can write its output there; a shared one like /tmp
// (world-writable, sticky) stays as it is.
bool handOver(const std::string& dir, unsigned uid, unsigned gid) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return false;
    if ((st.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH)) return true;
    return ::lchown(dir.c_str(), uid, gid) == 0;
}

const char* programGrant::confineWrites() const {
    if (m_eKind == GRANT_INSTALLER) return nullptr;
    if (m_eKind == GRANT_CONFINED)
        for (const std::string& w : m_vWritable)
            if (!handOver(w, m_nUid, m_nGid)) return "hand over";
    for (const std::string& w : m_vWritable)
        if (::mount(w.c_str(), w.c_str(), nullptr, MS_BIND, nullptr) != 0 && errno != ENOENT) return "bind writable";
#ifdef SYS_mount_setattr
    if (setMountAttr("/", kAtRecursive, kAttrReadOnly | kAttrNoSuid, 0) != 0) {
        // An older kernel: ids and permissions keep the program out of the rest.
        if (errno == ENOSYS) return nullptr;
        return "read-only";
    }
    for (const std::string& w : m_vWritable)
        if (setMountAttr(w.c_str(), 0, 0, kAttrReadOnly) != 0 && errno != ENOENT && errno != EINVAL) return "writable";
#endif
    return nullptr;
}

const char* programGrant::dropPrivileges(bool keepCaps) const {
    if (m_eKind != GRANT_INSTALLER)
        for (const programLimit& l : kProgramLimits) {
            rlimit limit{l.value, l.value};
            if (::setrlimit(l.resource, &limit) != 0) return "rlimit";
        }
    if (keepCaps) return nullptr;
    // The bounding set goes first: dropping it needs the capability that the id change takes.
    for (int cap = 0; cap <= 63; ++cap)
        if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL) return "capability bound";
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) return "ambient";
    // A user namespace that denies setgroups has no groups to give up.
    if (::syscall(kSetGroups, 0, nullptr) != 0 && errno != EPERM) return "setgroups";
    if (::syscall(kSetResGid, m_nGid, m_nGid, m_nGid) != 0) return "setresgid";
    if (::syscall(kSetResUid, m_nUid, m_nUid, m_nUid) != 0) return "setresuid";
    if (!capabilitiesCleared()) return "capset";
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return "no_new_privs";
    return nullptr;
}

programGrant defaultGrant(const std::vector<std::string>& argv, const std::vector<std::string>& writable) {
    if (argv.empty()) return programGrant(programGrant::GRANT_CONFINED, writable);
    if (argv[0] == kFactoryScriptPath) return programGrant(programGrant::GRANT_ROOT_FILES, {"/config", "/tmp"});
    if (argv[0] == kTarPath) {
        std::vector<std::string> work;
        for (size_t i = 1; i + 1 < argv.size(); ++i)
            if (argv[i] == "-C") work.push_back(argv[i + 1]);
        return programGrant(programGrant::GRANT_ROOT_FILES, work);
    }
    return programGrant(programGrant::GRANT_CONFINED, writable);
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
        return m_grant.dropPrivileges(false);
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
