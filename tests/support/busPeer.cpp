#include "busPeer.h"

#include <unistd.h>

bool waitForPhoneFile(const testRoot& root, const std::string& phonePath, int timeoutMs) {
    for (int waited = 0; waited < timeoutMs; waited += 5) {
        if (root.exists(phonePath)) return true;
        ::usleep(5000);
    }
    return root.exists(phonePath);
}

bool startBusPeer(childProcess& peer, const testRoot& root, const std::string& name,
                  const std::vector<std::string>& replies) {
    std::vector<std::string> argv{buildPath("zaprctl"), "peer", name};
    for (const std::string& r : replies) argv.insert(argv.end(), {"--reply", r});
    argv.insert(argv.end(), {"--log", root.host("/" + name + ".log")});
    return peer.start(argv, "/dev/null", {"ZAPR_ROOT=" + root.dir()}) && waitForPhoneFile(root, "/tmp/.msgbus/" + name);
}
