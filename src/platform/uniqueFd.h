#pragma once
#include <cstddef>
#include <cstdio>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

// A file descriptor that closes itself.
class uniqueFd {
public:
    uniqueFd() = default;
    explicit uniqueFd(int fd) : m_nFd(fd) {}
    ~uniqueFd() { reset(); }
    uniqueFd(uniqueFd&& other) noexcept : m_nFd(other.release()) {}
    uniqueFd& operator=(uniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    uniqueFd(const uniqueFd&) = delete;
    uniqueFd& operator=(const uniqueFd&) = delete;

    int get() const { return m_nFd; }
    bool valid() const { return m_nFd >= 0; }
    int release() {
        int fd = m_nFd;
        m_nFd = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (m_nFd >= 0) ::close(m_nFd);
        m_nFd = fd;
    }
    // Closes now, so the caller sees the error of the final write-back.
    bool close() {
        int fd = release();
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int m_nFd = -1;
};

// A stdio stream that closes itself.
struct fileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using uniqueFile = std::unique_ptr<FILE, fileCloser>;

// Writes all of data, retrying after signals; false on the first error.
bool fdWriteAll(int fd, const void* data, size_t size);
// One datagram to addr on sock, with passFd (when >= 0) passed along; sendmsg's result.
ssize_t fdSendDatagram(int sock, const void* addr, socklen_t addrLen, const void* data, size_t size, int passFd,
                       int flags);
