/*
 * Opens, binds and drives datagram sockets for IPv4 and IPv6 over plain descriptors that belong to
 * the caller. No state is kept here between calls: the functions work on their arguments alone and
 * leave errno set for udpLastError when they fail. The send, wait and receive loops start again
 * after a signal, so EINTR does not reach their callers.
 */
#include "platform/udpOs.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>

namespace {

// Monotonic, so setting the wall clock neither stretches nor cuts a wait.
int64_t steadyMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The index of the interface that holds an IPv6 address; 0 lets the kernel choose.
unsigned interfaceOf(const in6_addr& address) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return 0;
    unsigned index = 0;
    for (ifaddrs* at = list; at && !index; at = at->ifa_next) {
        // Interfaces without an address have a null ifa_addr.
        if (!at->ifa_addr || at->ifa_addr->sa_family != AF_INET6) continue;
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(at->ifa_addr);
        if (std::memcmp(&v6->sin6_addr, &address, sizeof address) == 0) index = ::if_nametoindex(at->ifa_name);
    }
    ::freeifaddrs(list);
    return index;
}

}  // namespace

int udpOpen(int family) { return ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

bool udpBind(int fd, const sockaddr* address, socklen_t length) { return ::bind(fd, address, length) == 0; }

bool udpSetMulticastOut(int fd, const sockaddr* local, int ttl) {
    if (local->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(local);
        // The IPv4 option goes out as one byte, so ttl must lie in 0..255; the IPv6 one takes the
        // int.
        unsigned char hops = static_cast<unsigned char>(ttl);
        return ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &v4->sin_addr, sizeof v4->sin_addr) == 0 &&
               ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &hops, sizeof hops) == 0;
    }
    if (local->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(local);
        unsigned index = interfaceOf(v6->sin6_addr);
        if (index && ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index) != 0) return false;
        return ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &ttl, sizeof ttl) == 0;
    }
    // No system call failed here, so errno is set by hand for udpLastError.
    errno = EAFNOSUPPORT;
    return false;
}

ssize_t udpSendTo(int fd, const void* data, size_t size, const sockaddr* peer, socklen_t length) {
    ssize_t n;
    do {
        n = ::sendto(fd, data, size, MSG_NOSIGNAL, peer, length);
    } while (n < 0 && errno == EINTR);
    return n;
}

int udpWaitReadable(int fd, int timeoutMs) {
    // A signal does not stretch the wait: it goes on only for what is left of it.
    int64_t deadline = steadyMs() + (timeoutMs > 0 ? timeoutMs : 0);
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int64_t left = deadline - steadyMs();
        // With 500 ms asked and a signal after 200, the next poll gets 300. Once the time is used
        // up it gets 0, which still reports data already there.
        int r = ::poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
        if (r >= 0 || errno != EINTR) return r;
    }
}

ssize_t udpReceiveFrom(int fd, void* buffer, size_t size, sockaddr_storage& peer) {
    socklen_t length = sizeof peer;
    std::memset(&peer, 0, sizeof peer);
    ssize_t n;
    do {
        // An empty queue gives -1 with EAGAIN, even on a blocking socket.
        n = ::recvfrom(fd, buffer, size, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&peer), &length);
    } while (n < 0 && errno == EINTR);
    return n;
}

std::string udpLastError() { return std::strerror(errno); }
