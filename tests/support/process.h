#pragma once
#include <string>
#include <sys/types.h>
#include <vector>

// A mkdtemp/mkstemp template for the test's temporary files: under $ZAPR_TEST_TMPDIR when
// set (scripts/test.sh points it at a memory file system, where the daemon's syncs cost
// nothing), else under /tmp. The path stays short: bus endpoints live below it.
std::string tempTemplate(const std::string& stem);

// A child program started by a test; killed and reaped when the object goes away, so a
// failing test leaves nothing running.
class childProcess {
public:
    childProcess() = default;
    ~childProcess();
    childProcess(const childProcess&) = delete;
    childProcess& operator=(const childProcess&) = delete;

    // argv[0] is the program path; stdout and stderr go to outFile ("" keeps the test's).
    bool start(const std::vector<std::string>& argv, const std::string& outFile = "",
               const std::vector<std::string>& extraEnv = {});
    // Exit status (WEXITSTATUS), 128+signal when killed, -1 when still running after timeoutMs.
    int wait(int timeoutMs);
    void signal(int sig);
    // True once the child's main thread sits in a timed sleep (nanosleep): a daemon that has
    // begun a wait of its own does nothing else until the wait is over.
    bool waitSleeping(int timeoutMs);
    bool running();
    pid_t pid() const { return m_nPid; }

private:
    pid_t m_nPid = -1;
    int m_nStatus = -1;
};

// Runs a program to its end; returns its exit status and what it printed (stdout+stderr).
int runProgram(const std::vector<std::string>& argv, std::string* output = nullptr, int timeoutMs = 20000,
               const std::vector<std::string>& extraEnv = {});
