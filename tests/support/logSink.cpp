#include "logSink.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
const char kMarker[] = "\x01log-sink-marker ";
}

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
        const std::string record(buf, static_cast<size_t>(n));
        if (record.compare(0, sizeof kMarker - 1, kMarker) == 0) {
            m_nMarkersSeen = static_cast<unsigned>(std::strtoul(record.c_str() + sizeof kMarker - 1, nullptr, 10));
        } else {
            m_vRecords.push_back(record);
            ++m_nReceived;
        }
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
    std::pair<size_t, size_t>& seen = m_mCounts[text];
    for (; seen.first < m_vRecords.size(); ++seen.first)
        if (m_vRecords[seen.first].find(text) != std::string::npos) ++seen.second;
    return seen.second;
}

bool logSink::waitFor(const std::string& text, int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return hasLocked(text); });
}

// A datagram socket keeps the order of what was queued on it: once the marker came, so did
// every record queued before it, however busy the machine is.
bool logSink::sendMarker(unsigned number) const {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, m_strPath.c_str(), m_strPath.size() + 1);
    const std::string text = kMarker + std::to_string(number);
    const bool sent = ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr) ==
                      static_cast<ssize_t>(text.size());
    ::close(fd);
    return sent;
}

void logSink::drain(int quietMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    const unsigned marker = ++m_nMarkersSent;
    lock.unlock();
    const bool sent = m_nFd >= 0 && sendMarker(marker);
    lock.lock();
    if (sent) m_cond.wait_for(lock, std::chrono::seconds(30), [&] { return m_nMarkersSeen >= marker; });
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
    m_mCounts.clear();
}

std::string logSink::all() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string out;
    for (const std::string& r : m_vRecords) out += r + (r.empty() || r.back() != '\n' ? "\n" : "");
    return out;
}
