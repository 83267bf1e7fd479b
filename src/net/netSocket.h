#pragma once
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "platform/uniqueFd.h"

// One IPv4 or IPv6 endpoint, laid out as the system's socket addresses so it goes to the
// socket calls as it is.
class netAddress {
public:
    netAddress();
    // IPv6 text: that endpoint, true. Otherwise IPv4: false for text that is no IPv4
    // address (255.255.255.255 included) or port 0.
    bool set(const char* text, int port);
    void setRaw(const sockaddr_storage& address);
    socklen_t length() const;  // 28 for IPv6, 16 otherwise
    int family() const { return m_addr.sa.sa_family; }
    int port() const;
    // "a.b.c.d" or the IPv6 text; with the port "a.b.c.d:p" or "[v6]:p".
    std::string text(bool withPort) const;
    const sockaddr* raw() const { return &m_addr.sa; }

private:
    union {
        sockaddr sa;
        sockaddr_in v4;
        sockaddr_in6 v6;
    } m_addr;
};

// A datagram socket bound to a local endpoint. Belongs to one thread.
class udpSocket {
public:
    static constexpr size_t kMaxDatagram = 65536;

    bool openBound(const char* text, int port);
    void close();
    bool isOpen() const { return m_hSocket.valid(); }
    // Multicast leaves through the bound address's interface, at most ttl hops far.
    bool setMulticastOut(int ttl);
    // Nothing to send (no data, length below 1) counts as sent.
    bool sendTo(const void* data, int length, const netAddress& peer);
    // Waits at most timeLimitMs: the wait's result when 0 or less, else the datagram's size.
    // The datagram is in buffer() and its sender in peer(); a time out leaves both as they were.
    int receive(int timeLimitMs);
    const std::vector<unsigned char>& buffer() const { return m_vBuffer; }
    const netAddress& peer() const { return m_peer; }
    const netAddress& local() const { return m_local; }

private:
    uniqueFd m_hSocket;
    netAddress m_local;
    netAddress m_peer;
    std::vector<unsigned char> m_vBuffer;
};
