#include "busPeer.h"

#include <unistd.h>

bool waitForPhonePath(const testRoot& root, const std::string& phonePath, int timeoutMs) {
    for (int waited = 0; waited < timeoutMs; waited += 5) {
        if (root.exists(phonePath)) return true;
        ::usleep(5000);
    }
    return false;
}

bool startBusPeer(childProcess& peer, const testRoot& root, const std::string& name,
                  const std::vector<std::string>& replies, const std::vector<std::string>& env,
                  const std::string& logPhonePath) {
    std::vector<std::string> argv{buildPath("zaprctl"), "peer", name};
    for (const std::string& r : replies) argv.insert(argv.end(), {"--reply", r});
    if (!logPhonePath.empty()) argv.insert(argv.end(), {"--log", root.host(logPhonePath)});
    const std::vector<std::string> inRoot{"ZAPR_ROOT=" + root.dir()};
    return peer.start(argv, "/dev/null", env.empty() ? inRoot : env) && waitForPhonePath(root, "/tmp/.msgbus/" + name);
}
