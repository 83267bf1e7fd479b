/*
 * Builds the list of addresses the phone can be reached at, reading the kernel's state afresh on
 * every call. Interface names come first, from /proc/net/dev or else from the kernel's own list;
 * flags, hardware type and IPv4 address are then filled in by name, and IPv6 addresses are matched
 * to the same names. Interfaces that are down, virtual or PC ports are filtered out last. The
 * local address and the network state are both derived from that list.
 */
#include "net/netif.h"

#include "log.h"
#include "platform/files.h"
#include "platform/netifOs.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <vector>

namespace {

constexpr size_t kMaxName = 15;
constexpr size_t kMaxIpv6 = 5;  // further addresses of one interface are ignored
constexpr int kHwLoopback = 772;
constexpr int kHwSit = 776;
constexpr int kHwVoid = 0xFFFF;

struct ipv6Entry {
    unsigned scope = 0;
    in6_addr address {};
};

struct ifaceInfo {
    std::string name;
    int flags = 0;
    int hardwareType = 0;
    bool hasIpv4 = false;
    in_addr ipv4 {};
    std::vector<ipv6Entry> ipv6;
};


// Fails only when the file cannot be opened. A file shorter than its two heading lines counts as
// success with an empty list, so the fallback is not tried then.
bool gif_read_iface_list(std::vector<ifaceInfo>& list) {
    std::printf("INF:if_name:%s\n", "NULL");
    chFileStdio file("/proc/net/dev", "r");
    if (!file.IsFileOpened()) {
        std::printf("ERR:fopen[%s] fail\n", "/proc/net/dev");
        return false;
    }
    char line[512];
    for (int skip = 0; skip < 2; ++skip)
        if (!std::fgets(line, sizeof(line), file.Handle())) return true;
    while (std::fgets(line, sizeof(line), file.Handle())) {
        const char* at = line;
        while (std::isspace(static_cast<unsigned char>(*at))) ++at;
        // The name is what stands between the indentation and the colon: "  eth0: 1200" gives
        // "eth0".
        const char* colon = std::strchr(at, ':');
        if (!colon) continue;
        std::string name(at, static_cast<size_t>(colon - at));
        bool blank = false;
        for (char c : name) blank = blank || std::isspace(static_cast<unsigned char>(c));
        if (name.empty() || blank || name.size() > kMaxName) continue;
        ifaceInfo info;
        info.name = name;
        list.push_back(info);
    }
    return true;
}

bool gif_read_iface_list_conf(std::vector<ifaceInfo>& list) {
    std::vector<std::string> names;
    if (!netifKernel().listNames(names)) return false;
    for (const std::string& name : names) {
        ifaceInfo info;
        info.name = name;
        list.push_back(info);
    }
    return true;
}

void readKernelState(std::vector<ifaceInfo>& list) {
    netifKernel kernel;
    for (ifaceInfo& info : list) {
        // The first failure ends the pass; the interfaces after it keep flags 0 and are dropped by
        // counts().
        if (!kernel.flags(info.name, info.flags)) {
            std::printf("ERR:ioctl error\n");
            return;
        }
        kernel.hardwareType(info.name, info.hardwareType);
        info.hasIpv4 = kernel.ipv4(info.name, info.ipv4);
    }
}

void readIpv6(std::vector<ifaceInfo>& list) {
    chFileStdio file("/proc/net/if_inet6", "r");
    if (!file.IsFileOpened()) return;
    char group[8][5];
    unsigned index = 0, prefix = 0, scope = 0, flags = 0;
    char name[21];
    // The kernel writes an address as 32 hex digits without colons, hence eight %4s groups, joined
    // with colons below for inet_pton. 13 is those eight, four hex numbers and the name; the first
    // line that does not match ends the loop.
    while (std::fscanf(file.Handle(), "%4s%4s%4s%4s%4s%4s%4s%4s %08x %02x %02x %02x %20s\n", group[0], group[1],
                       group[2], group[3], group[4], group[5], group[6], group[7], &index, &prefix, &scope, &flags,
                       name) == 13) {
        char text[48];
        std::snprintf(text, sizeof(text), "%s:%s:%s:%s:%s:%s:%s:%s", group[0], group[1], group[2], group[3],
                      group[4], group[5], group[6], group[7]);
        ipv6Entry entry;
        entry.scope = scope;
        if (inet_pton(AF_INET6, text, &entry.address) != 1) continue;
        for (ifaceInfo& info : list)
            if (info.name == name && info.ipv6.size() < kMaxIpv6) info.ipv6.push_back(entry);
    }
}

bool counts(const ifaceInfo& info) {
    if (!(info.flags & IFF_UP)) return false;
    if (info.hardwareType == kHwLoopback || info.hardwareType == kHwSit || info.hardwareType == kHwVoid) return false;
    // "eth0" gives 0 and passes, "eth1" gives 1 and is refused, and "wlan0" does not fit the
    // pattern and passes.
    int number = 0;
    // Only the first Ethernet port is the phone's network; the others are its PC ports.
    return !(std::sscanf(info.name.c_str(), "eth%d", &number) == 1 && number != 0);
}

bool isTunnel(const std::string& name) {
    return name.find("tun") != std::string::npos || name.find("tap") != std::string::npos;
}

void appendUsable(const ifaceInfo& info, std::list<addrInfo>& out) {
    char text[INET6_ADDRSTRLEN];
    if (info.hasIpv4 && inet_ntop(AF_INET, &info.ipv4, text, sizeof(text))) {
        addrInfo entry;
        entry.kind = isTunnel(info.name) ? 2 : 1;
        entry.family = 2;
        entry.name = info.name;
        entry.address = text;
        out.push_back(entry);
    }
    for (const ipv6Entry& v6 : info.ipv6) {
        // A global address has scope 0x00 and passes; a link-local one has 0x20 and is left out.
        if ((v6.scope & 0xF0) != 0 || !inet_ntop(AF_INET6, &v6.address, text, sizeof(text))) continue;
        addrInfo entry;
        entry.kind = 1;
        entry.family = 10;
        entry.name = info.name;
        entry.address = text;
        out.push_back(entry);
    }
}

}  // namespace

int gif_addr_info_get(std::list<addrInfo>* out) {
    if (!out) {
        std::printf("ERR:gif_addr_info_get(), addr_list=NULL\n");
        return 1;
    }
    out->clear();
    std::vector<ifaceInfo> list;
    if (!gif_read_iface_list(list) && !gif_read_iface_list_conf(list)) {
        std::printf("ERR:get gif_read_iface_list() error\n");
        // 0 does not mean that an address was found: 1 is returned for a null pointer only, so
        // callers must look at the list.
        return 0;
    }
    readKernelState(list);
    readIpv6(list);
    for (const ifaceInfo& info : list)
        if (counts(info)) appendUsable(info, *out);
    return 0;
}

bool queryLocalIp(std::string& address) {
    std::list<addrInfo> list;
    gif_addr_info_get(&list);
    if (list.empty()) {
        ZLOG(LOG_LEVEL_ERROR, "Get Local IP fail\n");
        return false;
    }
    // The first entry wins, whatever its kind: interfaces keep the order they were listed in, and
    // an interface's IPv4 address comes before its IPv6 ones.
    address = list.front().address;
    return true;
}

extern "C" int netGetNetworkSta() {
    std::string address;
    return queryLocalIp(address) ? 2 : 0;
}
