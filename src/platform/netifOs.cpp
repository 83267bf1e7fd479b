/*
 * Asks the kernel about network interfaces through ioctls on one IPv4 datagram socket, which the
 * constructor opens and the object keeps. The socket carries no traffic and serves only as a
 * handle. Each query checks it first, and a false result leaves the caller's output untouched.
 */
#include "platform/netifOs.h"

#include <cstring>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace {

ifreq requestFor(const std::string& name) {
    ifreq request {};
    // The zeroed request keeps its last byte zero, so the name stays terminated; a longer one is
    // cut to IFNAMSIZ - 1 characters.
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    return request;
}

}  // namespace

netifKernel::netifKernel() : m_sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}

bool netifKernel::listNames(std::vector<std::string>& names) {
    if (!ok()) return false;
    // Retries with room for 30, 40, 50 entries until the kernel leaves some space unused. Names
    // are appended to what the caller's list already holds.
    for (size_t entries = 30;; entries += 10) {
        std::vector<ifreq> buffer(entries);
        ifconf conf {};
        conf.ifc_len = static_cast<int>(buffer.size() * sizeof(ifreq));
        conf.ifc_req = buffer.data();
        if (::ioctl(m_sock.get(), SIOCGIFCONF, &conf) != 0) return false;
        // A full buffer may have cut the list short.
        if (conf.ifc_len >= static_cast<int>(buffer.size() * sizeof(ifreq))) continue;
        size_t count = static_cast<size_t>(conf.ifc_len) / sizeof(ifreq);
        for (size_t i = 0; i < count; ++i) names.emplace_back(buffer[i].ifr_name, strnlen(buffer[i].ifr_name, IFNAMSIZ));
        return true;
    }
}

bool netifKernel::flags(const std::string& name, int& flags) {
    ifreq request = requestFor(name);
    if (!ok() || ::ioctl(m_sock.get(), SIOCGIFFLAGS, &request) != 0) return false;
    flags = request.ifr_flags;
    return true;
}

bool netifKernel::hardwareType(const std::string& name, int& type) {
    ifreq request = requestFor(name);
    if (!ok() || ::ioctl(m_sock.get(), SIOCGIFHWADDR, &request) != 0) return false;
    type = request.ifr_hwaddr.sa_family;
    return true;
}

bool netifKernel::ipv4(const std::string& name, in_addr& address) {
    ifreq request = requestFor(name);
    if (!ok() || ::ioctl(m_sock.get(), SIOCGIFADDR, &request) != 0 || request.ifr_addr.sa_family != AF_INET) return false;
    sockaddr_in in {};
    std::memcpy(&in, &request.ifr_addr, sizeof(in));
    address = in.sin_addr;
    return true;
}
