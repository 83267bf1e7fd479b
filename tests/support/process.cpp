/*
 * Starts programs by fork and execv, then follows them by polling. running() is the one place that
 * collects a child's exit status: wait, waitSleeping and the destructor go through it, and once it
 * has seen the end it clears the pid, so later signals do nothing. runProgram joins these steps
 * for a program that runs to its end, with the output caught in a temporary file.
 */
#include "process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// ZAPR_TEST_VALGRIND=DIR runs the daemon under memcheck, one log per process in DIR.
const char* valgrindDir() {
    const char* dir = std::getenv("ZAPR_TEST_VALGRIND");
    return dir && *dir ? dir : nullptr;
}

std::vector<std::string> withValgrind(const std::vector<std::string>& argv) {
    const std::string& program = argv[0];
    size_t slash = program.rfind('/');
    // Only a program whose last path component is autoServer is wrapped; a name without a slash is
    // compared whole.
    if (!valgrindDir() || program.substr(slash == std::string::npos ? 0 : slash + 1) != "autoServer") return argv;
    std::vector<std::string> out{"/usr/bin/valgrind", "--error-exitcode=99", "--leak-check=full",
                                 "--errors-for-leak-kinds=definite,indirect", "--track-fds=no",
                                 std::string("--log-file=") + valgrindDir() + "/memcheck.%p.log"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

}  // namespace

childProcess::~childProcess() {
    // Under memcheck the daemon gets the chance to end and report its leaks.
    if (valgrindDir() && running()) {
        signal(SIGTERM);
        wait(20000);
    }
    if (running()) {
        signal(SIGKILL);
        wait(5000);
    }
}

bool childProcess::start(const std::vector<std::string>& given, const std::string& outFile,
                         const std::vector<std::string>& extraEnv) {
    if (given.empty()) return false;
    const std::vector<std::string> argv = withValgrind(given);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Text the test has buffered goes out first, so it stands before what the child writes to the
    // same descriptor.
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // putenv keeps the pointer instead of copying, so the strings must last until execv; those
        // of extraEnv do.
        for (const std::string& e : extraEnv) ::putenv(const_cast<char*>(e.c_str()));
        if (!outFile.empty()) {
            int fd = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
                ::close(fd);
            }
        }
        int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0) ::dup2(devnull, 0);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    m_nPid = pid;
    m_nStatus = -1;
    return true;
}

bool childProcess::running() {
    if (m_nPid <= 0) return false;
    int status = 0;
    pid_t r = ::waitpid(m_nPid, &status, WNOHANG);
    if (r == 0) return true;
    // Exit code 3 is stored as 3, death by SIGKILL (9) as 128 + 9 = 137.
    if (r == m_nPid) m_nStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // The kernel may give a reaped pid to another process, so it must not be signalled again.
    m_nPid = -1;
    return false;
}

int childProcess::wait(int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (running()) {
        // The state is read before the clock, so a child that has ended gives its status even with
        // a timeout of 0.
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return m_nStatus;
}

namespace {

// The number of the system call the thread is blocked in, -1 when it runs or is unknown.
long blockedSyscall(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long nr = -1;
    return in >> nr ? nr : -1;
}

}  // namespace

bool childProcess::waitSleeping(int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (running()) {
        long nr = blockedSyscall(m_nPid);
        // A C library may sleep through either call, so both count; not every architecture defines
        // the older one.
        if (nr == SYS_clock_nanosleep) return true;
#ifdef SYS_nanosleep
        if (nr == SYS_nanosleep) return true;
#endif
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

void childProcess::signal(int sig) {
    if (m_nPid > 0) ::kill(m_nPid, sig);
}

std::string tempTemplate(const std::string& stem) {
    const char* base = std::getenv("ZAPR_TEST_TMPDIR");
    return std::string(base && *base ? base : "/tmp") + "/" + stem + "-XXXXXX";
}

int runProgram(const std::vector<std::string>& argv, std::string* output, int timeoutMs,
               const std::vector<std::string>& extraEnv) {
    // A file, unlike a pipe, does not fill up and block the child while this process only polls
    // for its end.
    std::string templ = tempTemplate("zapr-out");
    int fd = ::mkstemp(&templ[0]);
    if (fd < 0) return -1;
    ::close(fd);
    childProcess child;
    if (!child.start(argv, templ, extraEnv)) return -1;
    int status = child.wait(timeoutMs);
    // The status stays -1 after the kill, so the caller sees a timeout, and what was printed until
    // then is still returned.
    if (status == -1) {
        child.signal(SIGKILL);
        child.wait(5000);
    }
    if (output) {
        std::ifstream in(templ);
        std::stringstream ss;
        ss << in.rdbuf();
        *output = ss.str();
    }
    ::unlink(templ.c_str());
    return status;
}
