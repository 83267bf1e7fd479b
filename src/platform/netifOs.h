#pragma once
#include <netinet/in.h>
#include <string>
#include <vector>

#include "platform/uniqueFd.h"

// The interface ioctls of the kernel, for the interface reader (src/net/netif.cpp), which
// keeps the rules about which interfaces count.
class netifKernel {
public:
    netifKernel();
    bool ok() const { return m_sock.get() >= 0; }
    // Interface names from SIOCGIFCONF (the fallback when /proc/net/dev is unreadable).
    bool listNames(std::vector<std::string>& names);
    bool flags(const std::string& name, int& flags);
    bool hardwareType(const std::string& name, int& type);
    bool ipv4(const std::string& name, in_addr& address);

private:
    uniqueFd m_sock;
};
