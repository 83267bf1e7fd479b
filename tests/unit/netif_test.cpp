/*
 * Checks which interface addresses count as usable and how the hardware address of eth0 is
 * printed. Apart from the null-list check, a case forks a child that enters an empty network
 * namespace, builds interfaces there with ip commands and runs a probe. The probe's text comes
 * back through a pipe, so the parent compares plain strings and a failed setup shows up in the
 * same comparison.
 */
#include "net/netif.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/deviceLib.h"

namespace {

// Runs setup commands and then probe in a child with a network namespace of its own;
// returns what probe wrote, or "child failed: ..." when something went wrong there.
std::string inOwnNetwork(const std::vector<std::string>& commands, const std::function<std::string()>& probe) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return "child failed: pipe";
    // Text still buffered at the fork would exist in both processes and could be printed twice.
    std::fflush(stdout);
    pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        std::string result;
        if (::unshare(CLONE_NEWNET) != 0) {
            result = "child failed: unshare";
        } else {
            for (const std::string& command : commands) {
                std::string quiet = command + " >/dev/null 2>&1";
                if (std::system(quiet.c_str()) != 0) {
                    result = "child failed: " + command;
                    break;
                }
            }
            if (result.empty()) result = probe();
        }
        ssize_t written = ::write(pipeFds[1], result.data(), result.size());
        ::_exit(written == static_cast<ssize_t>(result.size()) ? 0 : 1);
    }
    ::close(pipeFds[1]);
    std::string out;
    char buffer[512];
    // read returns 0 once no process holds a write end, which is why the parent closed its own
    // copy first.
    ssize_t n = 0;
    while ((n = ::read(pipeFds[0], buffer, sizeof(buffer))) > 0) out.append(buffer, static_cast<size_t>(n));
    ::close(pipeFds[0]);
    // Waiting comes after the pipe is drained, since a child blocked on a full pipe could not
    // exit.
    int status = 0;
    ::waitpid(child, &status, 0);
    return out;
}

// "name kind family address" per usable address, then the network state.
std::string describeAddresses() {
    std::list<addrInfo> list;
    std::string out = "rc=" + std::to_string(gif_addr_info_get(&list)) + "\n";
    for (const addrInfo& a : list)
        out += a.name + " " + std::to_string(a.kind) + " " + std::to_string(a.family) + " " + a.address + "\n";
    std::string local;
    out += "local=" + std::string(queryLocalIp(local) ? local : "none") + "\n";
    out += "sta=" + std::to_string(netGetNetworkSta()) + "\n";
    return out;
}

// One command creates both ends, down and without addresses.
const char* kVethPair = "ip link add eth0 type veth peer name eth1";

}  // namespace

TEST(NetIf, UsableAddressesByInterfaceRules) {
    struct {
        const char* what;
        std::vector<std::string> commands;
        std::string expected;
    } cases[] = {
        {"loopback is skipped, eth0 counts",
         {"ip link set lo up", kVethPair, "ip addr add 10.0.0.5/24 dev eth0", "ip link set eth0 up"},
         "rc=0\neth0 1 2 10.0.0.5\nlocal=10.0.0.5\nsta=2\n"},
        {"eth1 never counts",
         {kVethPair, "ip addr add 10.0.0.6/24 dev eth1", "ip link set eth0 up", "ip link set eth1 up"},
         "rc=0\nlocal=none\nsta=0\n"},
        {"a tunnel listed first wins, with kind 2",
         {"ip tuntap add tun0 mode tun", "ip addr add 10.8.0.2/24 dev tun0", "ip link set tun0 up", kVethPair,
          "ip addr add 10.0.0.5/24 dev eth0", "ip link set eth0 up"},
         "rc=0\ntun0 2 2 10.8.0.2\neth0 1 2 10.0.0.5\nlocal=10.8.0.2\nsta=2\n"},
        {"link-local IPv6 alone is not usable",
         {kVethPair, "ip link set eth0 up", "ip -6 addr add fe80::5/64 dev eth0 nodad"},
         "rc=0\nlocal=none\nsta=0\n"},
        {"global IPv6 without IPv4",
         {kVethPair, "ip link set eth0 up", "ip -6 addr add 2001:db8::5/64 dev eth0 nodad"},
         "rc=0\neth0 1 10 2001:db8::5\nlocal=2001:db8::5\nsta=2\n"},
        {"a down eth0 has no usable address",
         {kVethPair, "ip addr add 10.0.0.5/24 dev eth0"},
         "rc=0\nlocal=none\nsta=0\n"},
        {"nothing at all", {}, "rc=0\nlocal=none\nsta=0\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(inOwnNetwork(c.commands, describeAddresses), c.expected) << c.what;
}

// A missing list gives 1, while a list that merely stays empty gives 0.
TEST(NetIf, NoListGivesOne) { EXPECT_EQ(gif_addr_info_get(nullptr), 1); }

TEST(NetIf, MacTextOfEth0) {
    std::string out = inOwnNetwork({kVethPair, "ip link set eth0 address 02:aa:bb:cc:dd:ee"}, [] {
        // Copied before the second call, so the check holds even if both calls return one buffer.
        std::string lower = netGetMACText(0, 0);
        return lower + " " + netGetMACText(0, 1);
    });
    EXPECT_EQ(out, "02aabbccddee 02AABBCCDDEE");
    // The brackets tell an empty text from a child that wrote nothing.
    EXPECT_EQ(inOwnNetwork({}, [] { return "[" + std::string(netGetMACText(0, 0)) + "]"; }), "[]");
    EXPECT_EQ(inOwnNetwork({kVethPair, "ip link set eth0 address 02:11:22:33:44:55"},
                           [] { return std::string(netGetMACText(0, 0)); }),
              "021122334455");
}
