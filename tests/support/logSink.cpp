#include "logSink.h"

#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

logSink::logSink(const std::string& socketPath) : m_strPath(socketPath) {
    m_nFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (m_nFd < 0 || socketPath.size() >= sizeof addr.sun_path) return;
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    ::unlink(socketPath.c_str());
    if (::bind(m_nFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(m_nFd);
        m_nFd = -1;
        return;
    }
    m_nStopFd = ::eventfd(0, EFD_CLOEXEC);
    m_reader = std::thread([this] { readLoop(); });
}

logSink::~logSink() {
    if (m_reader.joinable()) {
        uint64_t one = 1;
        if (::write(m_nStopFd, &one, sizeof one) < 0) {
        }
        m_reader.join();
    }
    if (m_nStopFd >= 0) ::close(m_nStopFd);
    if (m_nFd >= 0) ::close(m_nFd);
    ::unlink(m_strPath.c_str());
}

void logSink::readLoop() {
    for (;;) {
        pollfd p[2] = {{m_nFd, POLLIN, 0}, {m_nStopFd, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) continue;
        if (p[1].revents) return;
        char buf[4096];
        ssize_t n = ::recv(m_nFd, buf, sizeof buf, 0);
        if (n < 0) continue;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vRecords.emplace_back(buf, static_cast<size_t>(n));
        ++m_nReceived;
        m_cond.notify_all();
    }
}

bool logSink::hasLocked(const std::string& text) const {
    for (const std::string& r : m_vRecords)
        if (r.find(text) != std::string::npos) return true;
    return false;
}

bool logSink::has(const std::string& text) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return hasLocked(text);
}

size_t logSink::count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t n = 0;
    for (const std::string& r : m_vRecords)
        if (r.find(text) != std::string::npos) ++n;
    return n;
}

bool logSink::waitFor(const std::string& text, int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return hasLocked(text); });
}

void logSink::drain(int quietMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        size_t seen = m_nReceived;
        if (!m_cond.wait_for(lock, std::chrono::milliseconds(quietMs), [&] { return m_nReceived != seen; })) return;
    }
}

std::vector<std::string> logSink::records() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vRecords;
}

void logSink::clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_vRecords.clear();
}

std::string logSink::all() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string out;
    for (const std::string& r : m_vRecords) out += r + (r.empty() || r.back() != '\n' ? "\n" : "");
    return out;
}
