/*
 * Sends one datagram to a socket file from a fresh, unbound Unix socket.
 */
#include "rawDatagram.h"

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/uniqueFd.h"

bool sendRawDatagram(const std::string& socketPath, const std::string& bytes, int passFd) {
    uniqueFd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    int fd = sock.get();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The last byte stays zero, so the copied path is terminated.
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof(addr.sun_path) - 1);
    return fdSendDatagram(fd, &addr, sizeof(addr), bytes.data(), bytes.size(), passFd, 0) == ssize_t(bytes.size());
}
