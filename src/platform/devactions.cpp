#include "platform/devactions.h"
#include "platform/actions/backend.h"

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

void deviceActions::syncFileSystems() { ::sync(); }

namespace {
std::atomic<deviceActions*> g_pInstalled{nullptr};

}  // namespace

int actionsWaitExit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int actionsSpawn(const std::vector<std::string>& argv, deviceActions::runMode mode, void (*prepare)()) {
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
    return mode == deviceActions::RUN_DETACH ? static_cast<int>(pid) : actionsWaitExit(pid);
}

int deviceActions::runProgram(const std::vector<std::string>& argv, runMode mode) {
    return actionsSpawn(argv, mode, nullptr);
}

deviceActions& devActions() {
    deviceActions* installed = g_pInstalled.load();
    return installed ? *installed : builtinDevActions();
}

void setDevActions(deviceActions* actions) { g_pInstalled.store(actions); }
