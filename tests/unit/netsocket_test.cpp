// The datagram socket layer: addresses from text, and real sockets on loopback and in a
// network namespace of the test's own (multicast out of the phone's interface).
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/netSocket.h"
#include "netns.h"
#include "udpPeer.h"

namespace {

struct addressCase {
    const char* text;
    int port;
    bool ok;
    int family;
    const char* plain;
    const char* withPort;
};

TEST(NetAddress, FromText) {
    const addressCase cases[] = {
        {"::1", 0, true, AF_INET6, "::1", "[::1]:0"},
        {"fe80::1:2", 5060, true, AF_INET6, "fe80::1:2", "[fe80::1:2]:5060"},
        {"10.0.0.1", 5060, true, AF_INET, "10.0.0.1", "10.0.0.1:5060"},
        {"10.0.0.1", 0, false, AF_INET, "10.0.0.1", "10.0.0.1:0"},
        {"255.255.255.255", 5060, false, AF_INET, "0.0.0.0", "0.0.0.0:5060"},
        {"phone.example", 5060, false, AF_INET, "0.0.0.0", "0.0.0.0:5060"},
        {"", 5060, false, AF_INET, "0.0.0.0", "0.0.0.0:5060"},
    };
    for (const addressCase& c : cases) {
        SCOPED_TRACE(c.text);
        netAddress a;
        EXPECT_EQ(a.set(c.text, c.port), c.ok);
        EXPECT_EQ(a.family(), c.family);
        EXPECT_EQ(a.length(), c.family == AF_INET6 ? 28u : 16u);
        EXPECT_EQ(a.text(false), c.plain);
        EXPECT_EQ(a.text(true), c.withPort);
    }
    netAddress none;
    EXPECT_FALSE(none.set(nullptr, 5060));
}

// The descriptor of this process bound to the given port, -1 when there is none.
int descriptorOnPort(int port) {
    int found = -1;
    DIR* dir = ::opendir("/proc/self/fd");
    for (dirent* e; dir && found < 0 && (e = ::readdir(dir));) {
        int fd = std::atoi(e->d_name);
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        if (fd <= 2 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.ss_family != AF_INET) continue;
        if (ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port) == port) found = fd;
    }
    if (dir) ::closedir(dir);
    return found;
}

TEST(UdpSocket, ExchangesDatagramsOnLoopback) {
    udpSocket sock;
    EXPECT_FALSE(sock.isOpen());
    EXPECT_EQ(sock.receive(0), -1);  // closed: refused, nothing waits
    ASSERT_TRUE(sock.openBound("127.0.0.1", 45059));
    EXPECT_FALSE(sock.openBound("127.0.0.1", 45060));  // open already
    int fd = descriptorOnPort(45059);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);

    udpPeer server;
    ASSERT_TRUE(server.open("127.0.0.1", 45060));
    netAddress to;
    ASSERT_TRUE(to.set("127.0.0.1", 45060));
    EXPECT_TRUE(sock.sendTo("", 0, to));  // nothing to send counts as sent
    EXPECT_TRUE(sock.sendTo(nullptr, 5, to));
    EXPECT_TRUE(sock.sendTo("ping", 4, to));
    udpDatagram got;
    ASSERT_TRUE(server.receive(got, 5000));
    EXPECT_EQ(got.bytes, "ping");
    EXPECT_EQ(got.fromPort, 45059);
    EXPECT_EQ(server.drain(), 0);

    // The largest datagram there is arrives whole, and its sender is known.
    std::string big(65507, 'x');
    big.front() = '<';
    big.back() = '>';
    ASSERT_TRUE(server.sendTo(big, "127.0.0.1", 45059));
    ASSERT_EQ(sock.receive(5000), 65507);
    EXPECT_EQ(std::string(sock.buffer().begin(), sock.buffer().end()), big);
    EXPECT_EQ(sock.peer().text(true), "127.0.0.1:45060");

    // Nothing pending: 0, and the last datagram stays.
    EXPECT_EQ(sock.receive(0), 0);
    EXPECT_EQ(sock.buffer().size(), 65507u);

    ASSERT_TRUE(server.sendTo(std::string(), "127.0.0.1", 45059));
    EXPECT_EQ(sock.receive(5000), 0);
    EXPECT_TRUE(sock.buffer().empty());

    sock.close();
    EXPECT_FALSE(sock.isOpen());
    EXPECT_EQ(descriptorOnPort(45059), -1);
    sock.close();  // closing twice is harmless
    EXPECT_FALSE(sock.sendTo("ping", 4, to));
    EXPECT_FALSE(sock.setMulticastOut(1));
    ASSERT_TRUE(sock.openBound("127.0.0.1", 45059));  // the port is free again
}

TEST(UdpSocket, BindFailsOnAForeignAddressOrATakenPort) {
    udpSocket sock;
    EXPECT_FALSE(sock.openBound("192.0.2.77", 45061));
    EXPECT_FALSE(sock.isOpen());
    EXPECT_FALSE(sock.openBound("no address", 45061));
    udpSocket first;
    ASSERT_TRUE(first.openBound("127.0.0.1", 45062));
    EXPECT_FALSE(sock.openBound("127.0.0.1", 45062));
    EXPECT_FALSE(sock.isOpen());
    ASSERT_TRUE(sock.openBound("::1", 45062));  // another family, another socket
    EXPECT_EQ(sock.local().text(true), "[::1]:45062");
}

// Both ends of the link are this one namespace: the server side must accept datagrams whose
// source is an address of its own (the phone's).
bool acceptOwnAddressesOnServerSide() {
    FILE* f = std::fopen("/proc/sys/net/ipv4/conf/srv0/accept_local", "w");
    if (!f) return false;
    bool ok = std::fputs("1", f) >= 0;
    return std::fclose(f) == 0 && ok;
}

// A user-mode emulator may not pass the multicast socket options on to the kernel.
bool multicastOptionsWork() {
    uniqueFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    in_addr any{};
    return ::setsockopt(probe.get(), IPPROTO_IP, IP_MULTICAST_IF, &any, sizeof any) == 0;
}

// Multicast of the phone reaches its own segment only: out of eth0, one hop.
TEST(UdpSocket, MulticastLeavesThroughTheBoundInterface) {
    if (!enterPrivateNetwork()) GTEST_SKIP() << "no network namespaces";
    ASSERT_TRUE(acceptOwnAddressesOnServerSide());
    udpPeer server;
    ASSERT_TRUE(server.open("0.0.0.0", 5060, "224.0.1.75", "10.77.0.1"));
    udpSocket phone;
    ASSERT_TRUE(phone.openBound("10.77.0.2", 5059));
    if (!multicastOptionsWork()) GTEST_SKIP() << "IP_MULTICAST_IF is not available here (emulator)";
    ASSERT_TRUE(phone.setMulticastOut(1));
    netAddress group;
    ASSERT_TRUE(group.set("224.0.1.75", 5060));
    ASSERT_TRUE(phone.sendTo("hello", 5, group));
    udpDatagram got;
    ASSERT_TRUE(server.receive(got, 5000));
    EXPECT_EQ(got.bytes, "hello");
    EXPECT_EQ(got.fromAddress, "10.77.0.2");
    EXPECT_EQ(got.toAddress, "224.0.1.75");
    EXPECT_EQ(got.ttl, 1);
    EXPECT_EQ(got.ifIndex, static_cast<int>(::if_nametoindex("srv0")));
    EXPECT_EQ(server.drain(), 0);
}

}  // namespace
