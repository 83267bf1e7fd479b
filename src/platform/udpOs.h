#pragma once
#include <cstddef>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>

// The host's datagram socket calls, for the socket layer of plug-and-play. Descriptors are
// close-on-exec. Failures return -1 (or false) with errno set; udpLastError gives its text.

int udpOpen(int family);  // a datagram socket of that family, -1 on failure
bool udpBind(int fd, const sockaddr* address, socklen_t length);
// Multicast sent by fd leaves through the interface of local (the socket's own address)
// and travels at most ttl hops.
bool udpSetMulticastOut(int fd, const sockaddr* local, int ttl);
ssize_t udpSendTo(int fd, const void* data, size_t size, const sockaddr* peer, socklen_t length);
// Waits at most timeoutMs (0: no wait) for fd to be readable: >0 ready, 0 time out, <0 error.
int udpWaitReadable(int fd, int timeoutMs);
// One datagram without waiting; the sender's address goes to peer.
ssize_t udpReceiveFrom(int fd, void* buffer, size_t size, sockaddr_storage& peer);
std::string udpLastError();
