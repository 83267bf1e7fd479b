/*
 * Turns address text into socket addresses and moves datagrams through one bound socket. The local
 * endpoint is parsed first, because its family decides which kind of socket is opened and how long
 * the address passed to bind is. Sending and multicast setup need that open socket. Receiving
 * leaves the datagram and its sender in members, so a caller must use both before it receives
 * again.
 */
#include "net/netSocket.h"

#include <arpa/inet.h>
#include <cstring>

#include "log.h"
#include "platform/udpOs.h"

netAddress::netAddress() { std::memset(&m_addr, 0, sizeof m_addr); }

bool netAddress::set(const char* text, int port) {
    std::memset(&m_addr, 0, sizeof m_addr);
    if (!text) {
        ZLOG(LOG_LEVEL_WARNING, "Null pointer\n");
        return false;
    }
    // IPv6 goes first: inet_pton refuses dotted text, which then falls through to the IPv4 branch.
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text, &v6) == 1) {
        m_addr.v6.sin6_family = AF_INET6;
        m_addr.v6.sin6_port = htons(static_cast<uint16_t>(port));
        m_addr.v6.sin6_addr = v6;
        return true;
    }
    m_addr.v4.sin_family = AF_INET;
    m_addr.v4.sin_port = htons(static_cast<uint16_t>(port));
    in_addr_t v4 = ::inet_addr(text);
    // A refusal leaves the family and port already filled in and the former endpoint gone, so
    // callers must go by the result.
    if (v4 == INADDR_NONE) return false;
    m_addr.v4.sin_addr.s_addr = v4;
    return port != 0;
}

void netAddress::setRaw(const sockaddr_storage& address) {
    std::memset(&m_addr, 0, sizeof m_addr);
    if (address.ss_family == AF_INET6)
        std::memcpy(&m_addr.v6, &address, sizeof m_addr.v6);
    else if (address.ss_family == AF_INET)
        std::memcpy(&m_addr.v4, &address, sizeof m_addr.v4);
}

socklen_t netAddress::length() const {
    return family() == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

int netAddress::port() const { return ntohs(family() == AF_INET6 ? m_addr.v6.sin6_port : m_addr.v4.sin_port); }

std::string netAddress::text(bool withPort) const {
    char buffer[INET6_ADDRSTRLEN] = {0};
    if (family() == AF_INET6) {
        if (!::inet_ntop(AF_INET6, &m_addr.v6.sin6_addr, buffer, sizeof buffer)) return std::string();
        return withPort ? "[" + std::string(buffer) + "]:" + std::to_string(port()) : std::string(buffer);
    }
    ::inet_ntop(AF_INET, &m_addr.v4.sin_addr, buffer, sizeof buffer);
    return withPort ? std::string(buffer) + ":" + std::to_string(port()) : std::string(buffer);
}

bool udpSocket::openBound(const char* text, int port) {
    if (isOpen()) {
        ZLOG(LOG_LEVEL_WARNING, "udpSocket: already open\n");
        return false;
    }
    netAddress local;
    if (!local.set(text, port)) return false;
    m_hSocket.reset(udpOpen(local.family()));
    if (!isOpen()) return false;
    if (!udpBind(m_hSocket.get(), local.raw(), local.length())) {
        close();
        return false;
    }
    // Stored only after a successful bind, so a failed open leaves the former endpoint in m_local.
    m_local = local;
    return true;
}

void udpSocket::close() {
    if (!isOpen()) return;
    if (!m_hSocket.close()) ZLOG(LOG_LEVEL_WARNING, "udpSocket close: %s\n", udpLastError().c_str());
}

bool udpSocket::setMulticastOut(int ttl) {
    if (!isOpen()) {
        ZLOG(LOG_LEVEL_WARNING, "udpSocket: not open\n");
        return false;
    }
    if (udpSetMulticastOut(m_hSocket.get(), m_local.raw(), ttl)) return true;
    ZLOG(LOG_LEVEL_WARNING, "udpSocket multicast: %s\n", udpLastError().c_str());
    return false;
}

bool udpSocket::sendTo(const void* data, int length, const netAddress& peer) {
    if (!data || length < 1) return true;
    if (!isOpen()) {
        ZLOG(LOG_LEVEL_WARNING, "udpSocket: not open\n");
        return false;
    }
    ssize_t sent = udpSendTo(m_hSocket.get(), data, static_cast<size_t>(length), peer.raw(), peer.length());
    // A datagram sent short counts as failed.
    return sent == length;
}

int udpSocket::receive(int timeLimitMs) {
    if (!isOpen()) {
        ZLOG(LOG_LEVEL_WARNING, "udpSocket: not open\n");
        return -1;
    }
    int ready = udpWaitReadable(m_hSocket.get(), timeLimitMs);
    if (ready < 0) ZLOG(LOG_LEVEL_WARNING, "select error : [%s]\n", udpLastError().c_str());
    if (ready <= 0) return ready;
    // Grown to full size for the read and cut to the datagram afterwards, so buffer().size() is
    // the length received; 65536 bytes hold the largest ordinary UDP payload.
    m_vBuffer.resize(kMaxDatagram);
    sockaddr_storage from;
    ssize_t n = udpReceiveFrom(m_hSocket.get(), m_vBuffer.data(), m_vBuffer.size(), from);
    m_vBuffer.resize(n > 0 ? static_cast<size_t>(n) : 0);
    // After a failed read the buffer is already empty, but peer() keeps the earlier sender.
    if (n < 0) return -1;
    m_peer.setRaw(from);
    // An empty datagram returns 0 just as a time out does, yet it has replaced peer() and emptied
    // the buffer.
    if (n == 0) ZLOG(LOG_LEVEL_WARNING, "sockRecvFrom = 0 byte\n");
    return static_cast<int>(n);
}
