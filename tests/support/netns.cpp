#include "netns.h"

#include <sched.h>

#include "process.h"

namespace {

bool ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/sbin/ip"};
    for (const std::string& a : args) argv.push_back(a);
    return runProgram(argv) == 0;
}

}  // namespace

bool enterPrivateNetwork(const std::string& mac) {
    if (::unshare(CLONE_NEWNET) != 0) return false;
    return ip({"link", "set", "lo", "up"}) && ip({"link", "add", "eth0", "type", "veth", "peer", "name", "srv0"}) &&
           ip({"link", "set", "eth0", "address", mac}) && ip({"addr", "add", "10.77.0.2/24", "dev", "eth0"}) &&
           ip({"addr", "add", "10.77.0.1/24", "dev", "srv0"}) && ip({"link", "set", "eth0", "up"}) &&
           ip({"link", "set", "srv0", "up"});
}
