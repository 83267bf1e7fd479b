/*
 * A UDP endpoint on one IPv4 socket that reports with each datagram its sender, its destination,
 * its TTL and the interface it arrived on. open() has to succeed first: it asks the kernel for the
 * TTL and packet details, which receive() then picks out of the control messages.
 */
#include "udpPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

namespace {

sockaddr_in ipv4(const std::string& address, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    return a;
}

}  // namespace

bool udpPeer::open(const std::string& address, int port, const std::string& group, const std::string& groupInterface) {
    m_fd.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!m_fd.valid()) return false;
    int on = 1;
    ::setsockopt(m_fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(m_fd.get(), IPPROTO_IP, IP_RECVTTL, &on, sizeof on);
    ::setsockopt(m_fd.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    sockaddr_in local = ipv4(address, port);
    if (::bind(m_fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return false;
    if (group.empty()) return true;
    ip_mreq join{};
    ::inet_pton(AF_INET, group.c_str(), &join.imr_multiaddr);
    ::inet_pton(AF_INET, groupInterface.c_str(), &join.imr_interface);
    // The membership belongs to the socket and ends when the socket is closed.
    return ::setsockopt(m_fd.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) == 0;
}

bool udpPeer::receive(udpDatagram& out, int timeoutMs) {
    pollfd p{m_fd.get(), POLLIN, 0};
    // Zero is a timeout and a negative value an error; both count as nothing received.
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    // Larger than any UDP payload over IPv4 (65507 bytes), so a datagram is not cut short.
    std::vector<char> buffer(70000);
    sockaddr_in from{};
    iovec iov{buffer.data(), buffer.size()};
    // The CMSG macros read cmsghdr structures in place, so the buffer needs their alignment.
    alignas(cmsghdr) char control[256];
    msghdr mh{};
    mh.msg_name = &from;
    mh.msg_namelen = sizeof from;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    // poll can report a datagram that the kernel then discards, for instance on a bad checksum;
    // without MSG_DONTWAIT this call could block past timeoutMs.
    ssize_t n = ::recvmsg(m_fd.get(), &mh, MSG_DONTWAIT);
    if (n < 0) return false;
    // Clears what an earlier call left, so ttl stays -1 and ifIndex 0 when no control message
    // supplies them.
    out = udpDatagram{};
    out.bytes.assign(buffer.data(), static_cast<size_t>(n));
    char text[INET_ADDRSTRLEN] = {0};
    out.fromAddress = ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    out.fromPort = ntohs(from.sin_port);
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
        if (c->cmsg_level != IPPROTO_IP) continue;
        if (c->cmsg_type == IP_TTL) {
            int ttl = 0;
            // Copied out because CMSG_DATA does not promise alignment for the type.
            std::memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
            out.ttl = ttl;
        } else if (c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            out.ifIndex = info.ipi_ifindex;
            // ipi_addr is the destination from the packet's header, so multicast shows the group.
            // Reusing text is fine, as fromAddress holds its own copy.
            out.toAddress = ::inet_ntop(AF_INET, &info.ipi_addr, text, sizeof text);
        }
    }
    return true;
}

bool udpPeer::sendTo(const std::string& bytes, const std::string& address, int port) {
    sockaddr_in to = ipv4(address, port);
    return ::sendto(m_fd.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(bytes.size());
}

int udpPeer::drain() {
    int n = 0;
    for (udpDatagram d; receive(d, 0);) ++n;
    return n;
}
