#pragma once
#include <list>
#include <string>

// The phone's usable addresses, read from the kernel.
struct addrInfo {
    int kind = 1;     // 1 ordinary interface, 2 tunnel (IPv4 only)
    int family = 2;   // 2 IPv4, 10 IPv6
    std::string name;
    std::string address;
};

int gif_addr_info_get(std::list<addrInfo>* out);
bool queryLocalIp(std::string& address);
extern "C" int netGetNetworkSta();  // 2 when the network is up, else 0
