/*
 * Gives a loop its named Unix datagram socket and does the raw sending and receiving on such
 * sockets. A name becomes a socket path in endpointPath, and bindEndpoint claims that path both in
 * the file system and in the process-wide table. Senders look in the table first and use
 * sendDatagram when the path belongs to no loop here. What arrives is read by receiveDatagram,
 * which passes on a message only after decoding and checking its descriptors. The table and the
 * list of names share one registry mutex, which is not recursive, so helpers that lock it must be
 * called without it.
 */
#define MSGBUS_INTERNAL
#include "platform/msgEndpoint.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "log.h"
#include "platform/files.h"
#include "platform/msgReply.h"
#include "platform/msgWire.h"
#include "platform/root.h"

namespace ns_msgbus {

namespace {

constexpr const char* kBusDir = "/tmp/.msgbus";
constexpr unsigned kDropLogsPerWindow = 10;
constexpr int64_t kDropLogWindowMs = 60 * 1000;

// Limits the log to ten drops per window and counts the others. With 25 bad messages inside one
// minute, ten are logged, the tenth is followed by the notice, and 15 are only counted. That count
// is printed by the first drop after the window has ended, so it stays unreported while no further
// drop comes.
void logDropped(loopState& s, const char* why, ssize_t bytes) {
    const int64_t now = platformClock().monotonicMs();
    if (s.dropsLogged == 0 || now - s.dropWindowStartMs >= kDropLogWindowMs) {
        if (s.dropsUnlogged > 0)
            ZLOG(LOG_LEVEL_WARNING, "msgbus: dropped %u more malformed messages on %s\n", s.dropsUnlogged,
                 s.path.c_str());
        s.dropWindowStartMs = now;
        s.dropsLogged = 0;
        s.dropsUnlogged = 0;
    }
    if (s.dropsLogged >= kDropLogsPerWindow) {
        ++s.dropsUnlogged;
        return;
    }
    ++s.dropsLogged;
    ZLOG(LOG_LEVEL_WARNING, "msgbus: dropped message on %s: %s (%zd bytes)\n", s.path.c_str(), why, bytes);
    if (s.dropsLogged == kDropLogsPerWindow)
        ZLOG(LOG_LEVEL_WARNING, "msgbus: further malformed messages on %s are counted for a minute\n",
             s.path.c_str());
}

// The copy has no bounds check, so the path must have passed endpointPath. The length covers the
// family field, the path and its terminating zero.
sockaddr_un unixAddress(const std::string& path, socklen_t& len) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return addr;
}

// The loop will not answer what is still queued: synchronous senders get their channel
// closed now (kMsgNoReceiver) instead of waiting until the loop object is destroyed.
void releaseQueuedSenders(loopState& s) {
    std::lock_guard<std::mutex> lock(s.mutex);
    for (pendingItem& item : s.queue) dropReplyChannel(item.msg);
}

}  // namespace

busRegistry& registry() {
    static busRegistry* reg = new busRegistry;
    return *reg;
}

bool validName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name[0] != '.' &&
           name.find('/') == std::string::npos;
}

std::string busDir() { return phonePath(kBusDir); }

bool endpointPath(const std::string& name, std::string& path) {
    if (!validName(name)) {
        ZLOG(LOG_LEVEL_WARNING, "msgbus: bad endpoint name '%s'\n", name.c_str());
        return false;
    }
    path = busDir() + "/" + name;
    // The terminating zero must fit as well: where sun_path has 108 bytes, a path of 107
    // characters passes and one of 108 is refused.
    if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
        ZLOG(LOG_LEVEL_ERROR, "msgbus: endpoint path too long: %s\n", path.c_str());
        return false;
    }
    return true;
}

// Connecting a datagram socket sends nothing to the peer. It succeeds only if a socket is bound at
// the path now, so a leftover file without an owner counts as not live.
bool endpointLive(const std::string& path) {
    uniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return false;
    socklen_t len;
    sockaddr_un addr = unixAddress(path, len);
    return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) == 0;
}

// Ids are positions in a list that only grows, plus one: the third new name gets 3 and keeps it
// for the life of the process. Zero is thereby free to mean no thread.
THREAD_ID idForName(const std::string& name) {
    busRegistry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    auto it = std::find(reg.names.begin(), reg.names.end(), name);
    if (it != reg.names.end()) return THREAD_ID(it - reg.names.begin()) + 1;
    reg.names.push_back(name);
    return THREAD_ID(reg.names.size());
}

bool pathForId(THREAD_ID id, std::string& path) {
    std::string name = msgGetThreadName(id);
    return !name.empty() && endpointPath(name, path);
}

bool bindEndpoint(chThreadLocal& loop) {
    loopState& s = loopOf(loop);
    if (s.socket.valid()) return true;
    std::string path;
    if (!endpointPath(loop.GetName(), path)) return false;
    fsMakeDirs(kBusDir, 0755);
    uniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return false;
    busRegistry& reg = registry();
    // Held from the duplicate check until the loop is entered in the table. Otherwise two loops of
    // this process with the same name could both pass the check, and the second would find the
    // first one's file in its way.
    std::lock_guard<std::mutex> lock(reg.mutex);
    if (reg.bound.count(path)) {
        ZLOG(LOG_LEVEL_ERROR, "msgbus: endpoint '%s' already exists in this process\n", loop.GetName().c_str());
        return false;
    }
    socklen_t len;
    sockaddr_un addr = unixAddress(path, len);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        // A socket file whose owner is gone refuses connections; take its place.
        if (errno != EADDRINUSE || endpointLive(path)) {
            ZLOG(LOG_LEVEL_ERROR, "msgbus: cannot bind endpoint '%s': %s\n", loop.GetName().c_str(),
                 errno == EADDRINUSE || errno == 0 ? "in use" : std::strerror(errno));
            return false;
        }
        ::unlink(path.c_str());
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
            ZLOG(LOG_LEVEL_ERROR, "msgbus: cannot bind endpoint '%s': %s\n", loop.GetName().c_str(), std::strerror(errno));
            return false;
        }
    }
    // Device and inode identify the file this bind created, so that unbindEndpoint can tell it
    // from a later file of the same name.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        s.dev = st.st_dev;
        s.ino = st.st_ino;
    }
    s.socket = std::move(fd);
    s.path = path;
    reg.bound[path] = &loop;
    return true;
}

void unbindEndpoint(chThreadLocal& loop) {
    loopState& s = loopOf(loop);
    if (!s.socket.valid()) return;
    {
        // The table entry goes first. deliver looks up and queues under this same lock, so once
        // the entry is erased no further message can reach the queue by path.
        busRegistry& reg = registry();
        std::lock_guard<std::mutex> lock(reg.mutex);
        auto it = reg.bound.find(s.path);
        if (it != reg.bound.end() && it->second == &loop) reg.bound.erase(it);
    }
    releaseQueuedSenders(s);  // after: no sender can queue here any more
    // Only our own socket file: a successor may have bound the name meanwhile.
    struct stat st {};
    if (::stat(s.path.c_str(), &st) == 0 && st.st_dev == s.dev && st.st_ino == s.ino) ::unlink(s.path.c_str());
    s.socket.reset();
    s.path.clear();
}

bool sendDatagram(const std::string& path, const std::vector<unsigned char>& bytes, int passFd, int timeoutMs) {
    uniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return false;
    // Splits the limit into seconds and microseconds: 1500 ms becomes 1 s and 500000 us. With zero
    // or less no limit is set, and the send may block for as long as the receiver's queue is full.
    if (timeoutMs > 0) {
        timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    }
    socklen_t len;
    sockaddr_un addr = unixAddress(path, len);
    ssize_t n;
    do {
        n = fdSendDatagram(fd.get(), &addr, len, bytes.data(), bytes.size(), passFd, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n == ssize_t(bytes.size())) return true;
    // These two errors mean that nobody is bound at the path, an ordinary outcome that the caller
    // learns from the result alone.
    if (errno != ENOENT && errno != ECONNREFUSED)
        ZLOG(LOG_LEVEL_WARNING, "msgbus: send to %s failed: %s\n", path.c_str(), std::strerror(errno));
    return false;
}

recvResult receiveDatagram(loopState& s, msgObject& msg) {
    if (s.buffer.empty()) s.buffer.resize(kMaxDatagram);
    iovec iov{s.buffer.data(), s.buffer.size()};
    alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int) * 8)];
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = cbuf;
    mh.msg_controllen = sizeof(cbuf);
    ssize_t n = ::recvmsg(s.socket.get(), &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    // An interrupted read is reported as dropped, not none, so that drainSocket tries again
    // instead of ending its pass.
    if (n < 0) return errno == EINTR ? recvResult::dropped : recvResult::none;
    std::vector<uniqueFd> fds;
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // The header length is taken off before dividing: one descriptor gives CMSG_LEN(4) -
        // CMSG_LEN(0) = 4 bytes, hence a count of 1.
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
            // Every descriptor gets an owner before anything is judged, so that a message refused
            // further down does not leave descriptors open in this process.
            fds.emplace_back(fd);
        }
    }
    bool sync = false;
    // A truncated datagram is never decoded. Cut control data counts too, since descriptors may
    // have been lost with it.
    const char* why = (mh.msg_flags & (MSG_TRUNC | MSG_CTRUNC))
                          ? "truncated datagram"
                          : msgDecodeDatagram(s.buffer.data(), size_t(n), sync, msg);
    if (!why) why = checkReplyChannel(sync, fds);
    if (why) {
        logDropped(s, why, n);
        return recvResult::dropped;
    }
    if (sync) attachReplyFd(msg, std::move(fds[0]));
    return recvResult::message;
}

}  // namespace ns_msgbus

using namespace ns_msgbus;

THREAD_ID msgGetThreadByName(const char* name) {
    if (!name) return 0;
    std::string path;
    if (!endpointPath(name, path)) return 0;
    bool local;
    {
        // The lock ends with this block because idForName takes the same mutex. A loop of this
        // process needs no probe; for other names a live socket must answer before an id is given
        // out.
        busRegistry& reg = registry();
        std::lock_guard<std::mutex> lock(reg.mutex);
        local = reg.bound.count(path) != 0;
    }
    if (!local && !endpointLive(path)) return 0;
    return idForName(name);
}

std::string msgGetThreadName(THREAD_ID id) {
    busRegistry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    // Returns a copy made under the lock, since another thread may be adding names and moving the
    // list's storage.
    if (id <= 0 || size_t(id) > reg.names.size()) return std::string();
    return reg.names[size_t(id) - 1];
}
