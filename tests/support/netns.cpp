#include "netns.h"

#include <cstring>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/uniqueFd.h"
#include "process.h"

namespace {

bool ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/sbin/ip"};
    for (const std::string& a : args) argv.push_back(a);
    return runProgram(argv) == 0;
}

// The kernel turns a veth pair on a moment after "up" (later on a loaded host); until then
// it drops what is sent, so a first datagram could be lost.
bool running(const char* name) {
    uniqueFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (probe.get() < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    return ::ioctl(probe.get(), SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_RUNNING) != 0;
}

bool waitRunning() {
    for (int i = 0; i < 1000; ++i) {
        if (running("eth0") && running("srv0")) return true;
        ::usleep(10000);
    }
    return false;
}

}  // namespace

bool enterPrivateNetwork(const std::string& mac) {
    if (::unshare(CLONE_NEWNET) != 0) return false;
    return ip({"link", "set", "lo", "up"}) && ip({"link", "add", "eth0", "type", "veth", "peer", "name", "srv0"}) &&
           ip({"link", "set", "eth0", "address", mac}) && ip({"addr", "add", "10.77.0.2/24", "dev", "eth0"}) &&
           ip({"addr", "add", "10.77.0.1/24", "dev", "srv0"}) && ip({"link", "set", "eth0", "up"}) &&
           ip({"link", "set", "srv0", "up"}) && waitRunning();
}
