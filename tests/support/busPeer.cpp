/*
 * Starts the phone's programs for a test and holds the test until they can be reached. A peer or
 * daemon is launched with its output redirected, then its endpoint under /tmp/.msgbus is polled,
 * so a true result means that messages can be addressed to it. Control commands are instead run to
 * their end.
 */
#include "busPeer.h"

#include <unistd.h>

namespace {

// A given environment replaces the default entirely, so a caller that passes one must include
// ZAPR_ROOT itself if the program needs it.
std::vector<std::string> inRoot(const testRoot& root, const std::vector<std::string>& env) {
    return env.empty() ? std::vector<std::string>{"ZAPR_ROOT=" + root.dir()} : env;
}

}  // namespace

bool waitForPhonePath(const testRoot& root, const std::string& phonePath, int timeoutMs) {
    // The limit counts only the sleeps: 5000 ms gives 1000 probes. A limit of 0 fails without a
    // probe.
    for (int waited = 0; waited < timeoutMs; waited += 5) {
        if (root.exists(phonePath)) return true;
        ::usleep(5000);
    }
    return false;
}

bool startBusPeer(childProcess& peer, const testRoot& root, const std::string& name,
                  const std::vector<std::string>& replies, const std::vector<std::string>& env,
                  const std::string& logPhonePath, const std::string& outPhonePath,
                  const std::vector<std::string>& options) {
    std::vector<std::string> argv{buildPath("zaprctl"), "peer", name};
    for (const std::string& r : replies) argv.insert(argv.end(), {"--reply", r});
    argv.insert(argv.end(), options.begin(), options.end());
    if (!logPhonePath.empty()) argv.insert(argv.end(), {"--log", root.host(logPhonePath)});
    const std::string out = outPhonePath.empty() ? "/dev/null" : root.host(outPhonePath);
    // If the start fails, the wait is skipped.
    return peer.start(argv, out, inRoot(root, env)) && waitForPhonePath(root, "/tmp/.msgbus/" + name);
}

bool startDaemon(childProcess& daemon, const testRoot& root, const std::vector<std::string>& args,
                 const std::vector<std::string>& env) {
    std::vector<std::string> argv{buildPath("autoServer")};
    argv.insert(argv.end(), args.begin(), args.end());
    // Under memcheck the daemon takes many times longer to come up.
    return daemon.start(argv, root.host("/daemon.out"), inRoot(root, env)) &&
           waitForPhonePath(root, "/tmp/.msgbus/autoServer", 60000);
}

int runZaprctl(const std::vector<std::string>& args, const std::vector<std::string>& env, std::string* out,
               int timeoutMs) {
    std::vector<std::string> argv{buildPath("zaprctl")};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(argv, out, timeoutMs, env);
}
