#pragma once
#include <string>

#include "platform/uniqueFd.h"

// The far end of a datagram exchange in a test (a provisioning server, a receiver of
// multicast): bound to an IPv4 address and port, optionally a member of a group.
struct udpDatagram {
    std::string bytes;
    std::string fromAddress;
    int fromPort = 0;
    std::string toAddress;  // the destination the datagram carried (a group for multicast)
    int ttl = -1;
    int ifIndex = 0;        // the interface it came in on
};

class udpPeer {
public:
    // groupInterface: the address of the interface that joins group ("" joins none).
    bool open(const std::string& address, int port, const std::string& group = "",
              const std::string& groupInterface = "");
    // Waits for the datagram at most timeoutMs of real time (0: only what is there).
    bool receive(udpDatagram& out, int timeoutMs);
    bool sendTo(const std::string& bytes, const std::string& address, int port);
    // Drops what has arrived; returns how many datagrams that were.
    int drain();

private:
    uniqueFd m_fd;
};
