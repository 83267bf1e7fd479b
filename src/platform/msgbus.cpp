/*
 * Runs message loops on threads and carries messages between them, within a process or across
 * processes. A bound loop owns a Unix datagram socket file named after it; a sender turns a
 * THREAD_ID into that path, and deliver either queues the message on a loop of this process or
 * sends a datagram. Run waits in poll, then handles queued items, datagrams and due timers.
 * Synchronous sends pass one end of a socket pair, on which replies and a done record come back.
 * Where both mutexes are held, the registry's is taken before the loop's.
 */
#include "platform/msgbus.h"


#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "log.h"
#include "platform/clock.h"
#include "platform/root.h"
#include "platform/uniqueFd.h"

namespace {

// Datagram layout, all little-endian: magic u32, version u16, flags u16, id u32,
// extra size u32, wParam u64, lParam i64, then the extra bytes.
constexpr uint32_t kMagic = 0x4d42535a;
constexpr uint16_t kVersion = 1;
constexpr uint16_t kFlagSync = 1;
constexpr size_t kHeaderSize = 32;
constexpr size_t kMaxDatagram = 65536;
constexpr size_t kMaxExtra = kMaxDatagram - kHeaderSize;
// Bounds how long a post to another process blocks while the receiver's socket queue is full.
constexpr int kPostSendTimeoutMs = 2000;
// Reply channel records: type u8 then value i64.
constexpr uint8_t kRecordReply = 1;
constexpr uint8_t kRecordDone = 2;
constexpr size_t kRecordSize = 9;

// Lowest byte first, whatever the host's byte order: v = 0x1234 with bytes = 2 gives 34 12. Higher
// bytes are cut off silently.
void putLe(unsigned char* p, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Each byte is widened before the shift, as an int cannot be shifted by 32 or more. The result is
// not sign-extended, so signed values travel as full 8-byte fields.
uint64_t getLe(const unsigned char* p, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= uint64_t(p[i]) << (8 * i);
    return v;
}

std::vector<unsigned char> encodeMessage(const msgObject& msg, bool sync) {
    std::vector<unsigned char> out(kHeaderSize + msg.m_vExtra.size());
    unsigned char* p = out.data();
    putLe(p, kMagic, 4);
    putLe(p + 4, kVersion, 2);
    putLe(p + 6, sync ? kFlagSync : 0, 2);
    putLe(p + 8, msg.message, 4);
    putLe(p + 12, msg.m_vExtra.size(), 4);
    putLe(p + 16, uint64_t(msg.wParam), 8);
    putLe(p + 24, uint64_t(int64_t(msg.lParam)), 8);
    if (!msg.m_vExtra.empty()) std::memcpy(p + kHeaderSize, msg.m_vExtra.data(), msg.m_vExtra.size());
    return out;
}

}  // namespace

// Returns null on success, else the reason for refusal, with sync and msg left as they were. The
// length test comes first because the header reads need 32 bytes.
const char* msgDecodeDatagram(const unsigned char* p, size_t n, bool& sync, msgObject& msg) {
    if (n < kHeaderSize) return "short datagram";
    if (getLe(p, 4) != kMagic) return "bad magic";
    if (getLe(p + 4, 2) != kVersion) return "unknown version";
    if (getLe(p + 12, 4) != n - kHeaderSize) return "extra size mismatch";
    sync = (getLe(p + 6, 2) & kFlagSync) != 0;
    msg.message = static_cast<UINT>(getLe(p + 8, 4));
    msg.wParam = static_cast<WPARAM>(getLe(p + 16, 8));
    msg.lParam = static_cast<LPARAM>(int64_t(getLe(p + 24, 8)));
    msg.m_vExtra.assign(p + kHeaderSize, p + n);
    return nullptr;
}

namespace {

// MSG_DONTWAIT keeps the handler's loop from blocking on a sender that does not read; the record
// is then lost. MSG_NOSIGNAL makes a sender that has given up a failed send instead of a SIGPIPE.
bool sendRecord(int fd, uint8_t type, int64_t value) {
    unsigned char rec[kRecordSize];
    rec[0] = type;
    putLe(rec + 1, uint64_t(value), 8);
    return ::send(fd, rec, sizeof(rec), MSG_NOSIGNAL | MSG_DONTWAIT) == ssize_t(sizeof(rec));
}

// The name becomes a file directly inside the bus directory, so a slash would lead out of it.
// Refusing a leading dot also makes msgBroadpostThreadMsg skip the . and .. entries.
bool validName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name[0] != '.' &&
           name.find('/') == std::string::npos;
}

std::string busDir() { return phonePath("/tmp/.msgbus"); }

// mkdir makes one level at a time, so for /a/b/.msgbus this makes /a, /a/b, then the full path.
// Results are ignored, since existing directories fail too and a real failure shows up at bind.
void makeBusDir() {
    std::string dir = busDir();
    for (size_t pos = dir.find('/', 1); pos != std::string::npos; pos = dir.find('/', pos + 1))
        ::mkdir(dir.substr(0, pos).c_str(), 0755);
    ::mkdir(dir.c_str(), 0755);
}

// The socket path of an endpoint; false (logged) for a bad name or an over-long path.
bool endpointPath(const std::string& name, std::string& path) {
    if (!validName(name)) {
        ZLOG(LOG_LEVEL_WARNING, "msgbus: bad endpoint name '%s'\n", name.c_str());
        return false;
    }
    path = busDir() + "/" + name;
    // sun_path must also hold the terminating NUL, hence >=: with the 108 bytes of Linux the
    // longest path is 107 characters.
    if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
        ZLOG(LOG_LEVEL_ERROR, "msgbus: endpoint path too long: %s\n", path.c_str());
        return false;
    }
    return true;
}

// The path must already have passed endpointPath, which limits it to what sun_path holds. The
// returned length covers the family field, the path and its NUL.
sockaddr_un unixAddress(const std::string& path, socklen_t& len) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return addr;
}

// Connecting a datagram socket sends nothing, so the owner does not notice the probe. It succeeds
// while a socket is bound to the file and is refused when only the file is left.
bool endpointLive(const std::string& path) {
    uniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return false;
    socklen_t len;
    sockaddr_un addr = unixAddress(path, len);
    return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) == 0;
}

// A positive timeoutMs limits the wait for room in the receiver's queue; otherwise the send
// blocks. passFd stays the caller's: the kernel puts its own reference in the message, so the
// caller may close the descriptor once this returns.
bool sendDatagram(const std::string& path, const std::vector<unsigned char>& bytes, int passFd, int timeoutMs) {
    uniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return false;
    if (timeoutMs > 0) {
        timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    }
    socklen_t len;
    sockaddr_un addr = unixAddress(path, len);
    iovec iov{const_cast<unsigned char*>(bytes.data()), bytes.size()};
    msghdr mh{};
    mh.msg_name = &addr;
    mh.msg_namelen = len;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int))];
    if (passFd >= 0) {
        mh.msg_control = cbuf;
        mh.msg_controllen = sizeof(cbuf);
        cmsghdr* c = CMSG_FIRSTHDR(&mh);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &passFd, sizeof(int));
    }
    ssize_t n;
    do {
        n = ::sendmsg(fd.get(), &mh, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n == ssize_t(bytes.size())) return true;
    if (errno != ENOENT && errno != ECONNREFUSED)
        ZLOG(LOG_LEVEL_WARNING, "msgbus: send to %s failed: %s\n", path.c_str(), std::strerror(errno));
    return false;
}

struct pendingItem {
    msgObject msg;
    std::function<void()> fn;
};

struct threadTimer {
    int64_t periodMs;
    int64_t deadline;
};

std::atomic<int> g_nSignalWriteFd{-1};

// Runs in signal context, where a pipe write is allowed but taking a mutex is not. errno is
// restored because the interrupted code may be about to read it. The pipe is non-blocking: when
// full, the byte is lost, but the unread ones already wake the loop.
void onStopSignal(int) {
    platformRequestStop();
    int fd = g_nSignalWriteFd.load();
    if (fd < 0) return;
    int saved = errno;
    char c = 1;
    ssize_t ignored = ::write(fd, &c, 1);
    (void)ignored;
    errno = saved;
}

thread_local chThreadLocal* t_pCurrent = nullptr;

}  // namespace

struct chThreadLocal::loopState {
    std::mutex mutex;  // guards queue, timers, oneShots, firingShot
    std::deque<pendingItem> queue;
    std::map<uintptr_t, threadTimer> timers;
    std::map<chThreadTimer*, int64_t> oneShots;
    // The one-shot already taken out of oneShots whose MSG_TIMER is being handled.
    // TryThreadMessage matches wParam against it, and KillTimer clears it.
    chThreadTimer* firingShot = nullptr;

    uniqueFd wake;
    uniqueFd socket;
    uniqueFd sigRead;
    uniqueFd sigWrite;
    std::string path;
    // Identity of the socket file this loop created, so unbindEndpoint can tell it from one a
    // later owner put at the same path.
    dev_t dev = 0;
    ino_t ino = 0;
    std::vector<unsigned char> buffer;

    std::atomic<bool> exitRequested{false};
    std::atomic<int> exitCode{0};
    std::atomic<std::thread::id> ownerThread{};
    std::thread thread;

    // The eventfd counter keeps wakes until it is read, so one written just before poll starts
    // still ends that poll, and many collapse into one.
    void signalWake() {
        uint64_t one = 1;
        ssize_t ignored = ::write(wake.get(), &one, sizeof(one));
        (void)ignored;
    }
    // Queue first, wake second: the other way round, the loop could wake, find the queue empty and
    // go back to sleep with the item waiting.
    void push(pendingItem item) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            queue.push_back(std::move(item));
        }
        signalWake();
    }
};

namespace {

using loopState = chThreadLocal::loopState;

// Process-wide tables. Never destroyed: static loop objects outlive ordinary statics.
struct busRegistry {
    std::mutex mutex;
    std::vector<chThreadLocal*> loops;                // every loop object alive
    std::map<std::string, chThreadLocal*> bound;      // socket path -> loop of this process
    std::vector<std::string> names;                   // THREAD_ID - 1 -> name
};

busRegistry& registry() {
    static busRegistry* reg = new busRegistry;
    return *reg;
}

// Ids are positions in names plus one, which leaves 0 for no thread. Names are not removed, so an
// id keeps its meaning after its endpoint is gone, but it means nothing in another process.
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

// Succeeds at once when already bound. The registry lock is held from the duplicate check to the
// entry in bound, so two loops of this process cannot claim one name.
bool bindEndpoint(chThreadLocal& loop) {
    loopState& s = *loop.m_pLoop;
    if (s.socket.valid()) return true;
    std::string path;
    if (!endpointPath(loop.GetName(), path)) return false;
    makeBusDir();
    uniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return false;
    busRegistry& reg = registry();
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

// The loop will not answer what is still queued: synchronous senders get their channel
// closed now (kMsgNoReceiver) instead of waiting until the loop object is destroyed.
void releaseQueuedSenders(loopState& s) {
    std::lock_guard<std::mutex> lock(s.mutex);
    for (pendingItem& item : s.queue) {
        if (item.msg.m_nReplyFd < 0) continue;
        ::close(item.msg.m_nReplyFd);
        // Without this the message's destructor would close the same number again, by then perhaps
        // another open file. The message itself stays queued.
        item.msg.m_nReplyFd = -1;
    }
}

void unbindEndpoint(chThreadLocal& loop) {
    loopState& s = *loop.m_pLoop;
    if (!s.socket.valid()) return;
    {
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

// To a loop of this process through its queue, else as a datagram to its socket.
bool deliver(const std::string& path, msgObject msg, int sendTimeoutMs) {
    {
        busRegistry& reg = registry();
        std::lock_guard<std::mutex> lock(reg.mutex);
        auto it = reg.bound.find(path);
        if (it != reg.bound.end()) {
            // Pushed with the registry lock held, which keeps the loop from being unbound
            // meanwhile. The reply descriptor moves along with the message.
            it->second->m_pLoop->push(pendingItem{std::move(msg), nullptr});
            return true;
        }
    }
    // msg still owns the reply descriptor and closes it on return. What remains is the reference
    // inside the datagram, so a receiver that exits or drops it ends the sender's wait.
    return sendDatagram(path, encodeMessage(msg, msg.m_nReplyFd >= 0), msg.m_nReplyFd, sendTimeoutMs);
}

bool buildMessage(msgObject& msg, int size, const void* data) {
    if (size < 0 || size_t(size) > kMaxExtra || (size > 0 && !data)) {
        ZLOG(LOG_LEVEL_WARNING, "msgbus: bad extra data (size %d) for message 0x%x\n", size, msg.message);
        return false;
    }
    if (size > 0) msg.m_vExtra.assign(static_cast<const unsigned char*>(data),
                                      static_cast<const unsigned char*>(data) + size);
    return true;
}

// Tells a synchronous sender that the handler is done, then closes its channel.
void finishMessage(msgObject& msg) {
    // Negative for posts, for sends handled on the caller's own loop, and for a message whose
    // contents were moved elsewhere; the sender then keeps waiting on the object that took the
    // channel.
    if (msg.m_nReplyFd < 0) return;
    sendRecord(msg.m_nReplyFd, kRecordDone, 0);
    ::close(msg.m_nReplyFd);
    msg.m_nReplyFd = -1;
}

// Called on the loop's thread without its mutex, so handlers may post, send or set timers.
// MSG_QUIT is not offered to OnMessage; its wParam becomes the exit code. The done record frees a
// synchronous sender even when nobody replied.
void handleItem(chThreadLocal& loop, pendingItem& item) {
    if (item.fn) {
        item.fn();
        return;
    }
    msgObject& msg = item.msg;
    if (msg.message == MSG_QUIT) {
        loop.ExitLoop(static_cast<int>(msg.wParam));
    } else if (!loop.OnMessage(msg)) {
        loop.TryThreadMessage(msg);
    }
    finishMessage(msg);
}

int64_t nowMs() { return platformClock().monotonicMs(); }

// Reads steady_clock directly, so a reply timeout counts real elapsed time whatever platformClock
// reports.
int64_t realNowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Waits on the reply channel. Returns the first reply, 0 when the handler finished
// without one, kMsgNoReceiver when the channel closed early or time ran out first.
LRESULT awaitReplies(int fd, int timeoutMs, bool collectAll, std::vector<LRESULT>* replies) {
    std::vector<LRESULT> local;
    std::vector<LRESULT>& got = replies ? *replies : local;
    got.clear();
    // A negative timeout waits without limit. With 0 the deadline is already reached, so the loop
    // ends before the first poll with kMsgNoReceiver.
    int64_t deadline = timeoutMs < 0 ? INT64_MAX : realNowMs() + timeoutMs;
    bool done = false;
    // Without collectAll the first reply ends the wait, even if the handler is still running. With
    // it, replies gather until the done record, a closed channel or the deadline: 7 then 9 gives
    // got = {7, 9} and returns 7.
    while (!done && (collectAll || got.empty())) {
        int wait = -1;
        if (deadline != INT64_MAX) {
            int64_t left = deadline - realNowMs();
            if (left <= 0) break;
            wait = int(std::min<int64_t>(left, INT_MAX));
        }
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, wait);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        unsigned char rec[kRecordSize];
        // The channel is a SOCK_SEQPACKET socket, so one recv takes one record and does not mix
        // parts of two.
        ssize_t n = ::recv(fd, rec, sizeof(rec), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // closed: the receiver died or dropped the message
        if (n != ssize_t(kRecordSize)) continue;
        if (rec[0] == kRecordReply) got.push_back(LRESULT(int64_t(getLe(rec + 1, 8))));
        if (rec[0] == kRecordDone) done = true;
    }
    if (!got.empty()) return got.front();
    return done ? 0 : kMsgNoReceiver;
}

LRESULT sendSync(THREAD_ID to, UINT id, WPARAM w, LPARAM l, int size, const void* data, int timeoutMs,
                 bool collectAll, std::vector<LRESULT>* replies) {
    if (replies) replies->clear();
    std::string path;
    if (!pathForId(to, path)) return kMsgNoReceiver;
    msgObject msg(id, w, l);
    if (!buildMessage(msg, size, data)) return kMsgNoReceiver;
    chThreadLocal* current = t_pCurrent;
    if (current && current->m_pLoop->path == path) {
        // Our own loop: waiting for it would never end, so handle it here.
        std::vector<LRESULT> local;
        // Replies go straight into this vector, so they must be made before this call returns. No
        // timeout applies here, as the handler runs to its end inside the call.
        msg.m_pLocalReplies = replies ? replies : &local;
        pendingItem item{std::move(msg), nullptr};
        handleItem(*current, item);
        std::vector<LRESULT>& got = replies ? *replies : local;
        return got.empty() ? 0 : got.front();
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return kMsgNoReceiver;
    uniqueFd mine(pair[0]);
    // msg owns this end from here on and closes it wherever the message is dropped. A copy kept by
    // the sender would stop the channel from ever reading as closed.
    msg.m_nReplyFd = pair[1];
    // sendDatagram takes 0 as no limit, so a negative timeout maps to 0, while a timeout of 0 is
    // raised to 1 ms to stay bounded.
    if (!deliver(path, std::move(msg), timeoutMs < 0 ? 0 : std::max(timeoutMs, 1))) return kMsgNoReceiver;
    return awaitReplies(mine.get(), timeoutMs, collectAll, replies);
}

bool postTo(const std::string& path, UINT id, WPARAM w, LPARAM l, int size, const void* data) {
    msgObject msg(id, w, l);
    if (!buildMessage(msg, size, data)) return false;
    return deliver(path, std::move(msg), kPostSendTimeoutMs);
}

// A synchronous datagram carries exactly one descriptor, the sender's reply channel.
const char* checkReplyChannel(bool sync, std::vector<uniqueFd>& fds) {
    if (!sync) return fds.empty() ? nullptr : "descriptor on a post";
    if (fds.size() != 1) return "sync message without one reply channel";
    int type = 0;
    socklen_t len = sizeof(type);
    // sendRecord and awaitReplies count on record boundaries, which a stream socket would not
    // keep.
    if (::getsockopt(fds[0].get(), SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_SEQPACKET)
        return "reply channel is not a packet socket";
    return nullptr;
}

enum class recvResult { none, message, dropped };

// Reads one datagram without blocking. none means nothing to read or a socket error, so the caller
// stops; dropped means a discarded datagram or an interrupted call, and the caller may try the
// next.
recvResult receiveOne(loopState& s, msgObject& msg) {
    if (s.buffer.empty()) s.buffer.resize(kMaxDatagram);
    iovec iov{s.buffer.data(), s.buffer.size()};
    alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int) * 8)];
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = cbuf;
    mh.msg_controllen = sizeof(cbuf);
    ssize_t n = ::recvmsg(s.socket.get(), &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0) return errno == EINTR ? recvResult::dropped : recvResult::none;
    // Each received descriptor is wrapped at once, so those of a refused datagram are closed when
    // fds goes out of scope.
    std::vector<uniqueFd> fds;
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // Payload length in descriptors: with a 16-byte cmsghdr, one int gives cmsg_len 20, and
        // (20 - 16) / 4 = 1.
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
            fds.emplace_back(fd);
        }
    }
    bool sync = false;
    const char* why = (mh.msg_flags & (MSG_TRUNC | MSG_CTRUNC))
                          ? "truncated datagram"
                          : msgDecodeDatagram(s.buffer.data(), size_t(n), sync, msg);
    if (!why) why = checkReplyChannel(sync, fds);
    if (why) {
        ZLOG(LOG_LEVEL_WARNING, "msgbus: dropped message on %s: %s (%zd bytes)\n", s.path.c_str(), why, n);
        return recvResult::dropped;
    }
    if (sync) msg.m_nReplyFd = fds[0].release();
    return recvResult::message;
}

// The poll timeout: 0 when items are queued or a timer is due, -1 when there is neither, else the
// time to the nearest deadline. The queue check covers items left by an earlier pass, whose
// wake-up was already read.
int nextTimeoutMs(loopState& s) {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.queue.empty()) return 0;
    int64_t nearest = INT64_MAX;
    for (auto& t : s.timers) nearest = std::min(nearest, t.second.deadline);
    for (auto& t : s.oneShots) nearest = std::min(nearest, t.second);
    if (nearest == INT64_MAX) return -1;
    int64_t left = nearest - nowMs();
    return left <= 0 ? 0 : int(std::min<int64_t>(left, INT_MAX));
}

void waitForWork(chThreadLocal& loop) {
    loopState& s = *loop.m_pLoop;
    pollfd fds[3];
    int count = 0;
    // The wake descriptor takes slot 0; the socket and signal pipe join only when open, so their
    // indexes vary. The set is rebuilt per call, so a descriptor added during a poll needs a wake
    // to count.
    fds[count++] = {s.wake.get(), POLLIN, 0};
    int sockIndex = s.socket.valid() ? count : -1;
    if (sockIndex >= 0) fds[count++] = {s.socket.get(), POLLIN, 0};
    int sigIndex = s.sigRead.valid() ? count : -1;
    if (sigIndex >= 0) fds[count++] = {s.sigRead.get(), POLLIN, 0};
    if (::poll(fds, nfds_t(count), nextTimeoutMs(s)) <= 0) return;
    if (fds[0].revents & POLLIN) {
        uint64_t value;
        ssize_t ignored = ::read(s.wake.get(), &value, sizeof(value));
        (void)ignored;
    }
    if (sigIndex >= 0 && (fds[sigIndex].revents & POLLIN)) {
        char drain[16];
        while (::read(s.sigRead.get(), drain, sizeof(drain)) > 0) {
        }
        ZLOG(LOG_LEVEL_INFO, "msgbus: '%s' stops on signal\n", loop.GetName().c_str());
        loop.ExitLoop(0);
    }
}

void drainQueue(chThreadLocal& loop) {
    loopState& s = *loop.m_pLoop;
    size_t count;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        count = s.queue.size();
    }
    // Only what was queued before this pass, so timers and the socket get their turn.
    for (size_t i = 0; i < count && !s.exitRequested; ++i) {
        pendingItem item;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            if (s.queue.empty()) return;
            // Taken out under the lock but handled without it, since the handler may push to this
            // same loop. Items not reached before an exit stay queued.
            item = std::move(s.queue.front());
            s.queue.pop_front();
        }
        handleItem(loop, item);
    }
}

void drainSocket(chThreadLocal& loop) {
    loopState& s = *loop.m_pLoop;
    // At most 64 datagrams a pass, dropped ones included, so a busy sender cannot starve the queue
    // and timers. The socket is tested each turn because a handler may unbind it.
    for (int i = 0; i < 64 && s.socket.valid() && !s.exitRequested; ++i) {
        pendingItem item;
        recvResult r = receiveOne(s, item.msg);
        if (r == recvResult::none) return;
        if (r == recvResult::message) handleItem(loop, item);
    }
}

void fireThreadTimers(chThreadLocal& loop, int64_t now) {
    loopState& s = *loop.m_pLoop;
    std::vector<uintptr_t> due;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        for (auto& t : s.timers) {
            if (t.second.deadline > now) continue;
            due.push_back(t.first);
            // Counted from now, so missed periods are not made up: period 100 with deadline 1000,
            // seen at 1350, fires once and is next due at 1450. Set before the handlers run, so it
            // does not overwrite their own changes.
            t.second.deadline = now + t.second.periodMs;
        }
    }
    for (uintptr_t key : due) {
        if (s.exitRequested) return;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            if (!s.timers.count(key)) continue;  // killed by an earlier handler
        }
        pendingItem item{msgObject(MSG_TIMER, WPARAM(key), 0), nullptr};
        handleItem(loop, item);
    }
}

void fireOneShots(chThreadLocal& loop, int64_t now) {
    loopState& s = *loop.m_pLoop;
    // These pointers serve only as keys until found again in oneShots: an earlier handler may have
    // destroyed a timer, whose KillTimer then took it out of the map.
    std::vector<chThreadTimer*> due;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        for (auto& t : s.oneShots)
            if (t.second <= now) due.push_back(t.first);
    }
    for (chThreadTimer* timer : due) {
        if (s.exitRequested) return;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            auto it = s.oneShots.find(timer);
            if (it == s.oneShots.end() || it->second > now) continue;  // killed or set again
            s.oneShots.erase(it);
            s.firingShot = timer;
        }
        pendingItem item{msgObject(MSG_TIMER, WPARAM(reinterpret_cast<uintptr_t>(timer)), 0), nullptr};
        handleItem(loop, item);
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.firingShot == timer) s.firingShot = nullptr;
    }
}

void bindToThread(chThreadLocal& loop) {
    loop.m_pLoop->ownerThread = std::this_thread::get_id();
    t_pCurrent = &loop;
}

}  // namespace

// ---- msgObject

msgObject::~msgObject() {
    // Closing without a done record tells the sender that its message was dropped: with no reply
    // received, awaitReplies returns kMsgNoReceiver.
    if (m_nReplyFd >= 0) ::close(m_nReplyFd);
}

msgObject::msgObject(msgObject&& other) noexcept
    : message(other.message),
      wParam(other.wParam),
      lParam(other.lParam),
      m_vExtra(std::move(other.m_vExtra)),
      m_nReplyFd(other.m_nReplyFd),
      m_bReplied(other.m_bReplied),
      m_pLocalReplies(other.m_pLocalReplies) {
    other.m_nReplyFd = -1;
    other.m_pLocalReplies = nullptr;
}

msgObject& msgObject::operator=(msgObject&& other) noexcept {
    if (this == &other) return *this;
    // Closes the channel held so far, or it would leak and its sender wait on. The self-assignment
    // test keeps this from closing the descriptor being moved.
    if (m_nReplyFd >= 0) ::close(m_nReplyFd);
    message = other.message;
    wParam = other.wParam;
    lParam = other.lParam;
    m_vExtra = std::move(other.m_vExtra);
    m_nReplyFd = other.m_nReplyFd;
    m_bReplied = other.m_bReplied;
    m_pLocalReplies = other.m_pLocalReplies;
    other.m_nReplyFd = -1;
    other.m_pLocalReplies = nullptr;
    return *this;
}

// May be called more than once: a collecting sender gets each value, others take the first. On a
// post only the flag is set.
void msgObject::ReplyMessage(LRESULT value) {
    m_bReplied = true;
    if (m_pLocalReplies) m_pLocalReplies->push_back(value);
    else if (m_nReplyFd >= 0) sendRecord(m_nReplyFd, kRecordReply, value);
}

// ---- chThreadLocal

chThreadLocal::chThreadLocal(const char* name) : m_pLoop(new loopState), m_strName(name ? name : "") {
    m_pLoop->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    busRegistry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    reg.loops.push_back(this);
}

chThreadLocal::~chThreadLocal() {
    {
        busRegistry& reg = registry();
        std::lock_guard<std::mutex> lock(reg.mutex);
        // Removed from the list first, so a chThreadTimer destroyed later finds its host gone and
        // leaves the freed state alone.
        reg.loops.erase(std::remove(reg.loops.begin(), reg.loops.end(), this), reg.loops.end());
    }
    loopState& s = *m_pLoop;
    if (s.thread.joinable()) {
        // The owner should have shut the thread down; stop it rather than leave it running.
        ZLOG(LOG_LEVEL_WARNING, "msgbus: loop '%s' destroyed while its thread runs\n", m_strName.c_str());
        ExitLoop(0);
        if (s.thread.get_id() == std::this_thread::get_id()) s.thread.detach();
        else s.thread.join();
    }
    unbindEndpoint(*this);
    if (s.sigWrite.valid()) {
        int fd = s.sigWrite.get();
        // The signal handlers are reset only if the global still names this loop's pipe, as
        // another loop may have taken over. It goes to -1 before sigWrite is closed.
        if (g_nSignalWriteFd.compare_exchange_strong(fd, -1)) {
            ::signal(SIGTERM, SIG_DFL);
            ::signal(SIGINT, SIG_DFL);
        }
    }
    if (t_pCurrent == this) t_pCurrent = nullptr;
}

int chThreadLocal::DefaultProcessMessage(msgObject& msg) {
    ZLOG(LOG_LEVEL_INFO, "msgbus: '%s' left message 0x%x unhandled\n", m_strName.c_str(), msg.message);
    return 0;
}

// Returns the code given to ExitLoop. If binding fails, the loop still serves its queue and
// timers, without a socket. An exit requested beforehand makes Run return without handling
// anything.
int chThreadLocal::Run() {
    loopState& s = *m_pLoop;
    bindToThread(*this);
    if (!s.socket.valid()) bindEndpoint(*this);
    while (!s.exitRequested) {
        waitForWork(*this);
        drainQueue(*this);
        drainSocket(*this);
        int64_t now = nowMs();
        fireThreadTimers(*this, now);
        fireOneShots(*this, now);
    }
    s.exitRequested = false;
    return s.exitCode;
}

int chThreadLocal::TryThreadMessage(msgObject& msg) {
    if (msg.message == MSG_TIMER) {
        chThreadTimer* timer = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_pLoop->mutex);
            chThreadTimer* firing = m_pLoop->firingShot;
            if (firing && reinterpret_cast<uintptr_t>(firing) == msg.wParam) {
                timer = firing;
                // Cleared before fire, so the method may set or destroy its timer, and a second
                // message with the same wParam does not run it again.
                m_pLoop->firingShot = nullptr;
            }
        }
        if (timer && timer->fire(msg)) return 1;
    }
    return DefaultProcessMessage(msg);
}

bool chThreadLocal::PostThreadMsg(UINT id, WPARAM w, LPARAM l) {
    m_pLoop->push(pendingItem{msgObject(id, w, l), nullptr});
    return true;
}

// The code is stored before the flag, so a loop that sees the flag also sees the code. The wake
// ends a poll that would otherwise sleep on.
void chThreadLocal::ExitLoop(int code) {
    m_pLoop->exitCode = code;
    m_pLoop->exitRequested = true;
    m_pLoop->signalWake();
}

bool chThreadLocal::IsCalledByThisThread() const { return m_pLoop->ownerThread.load() == std::this_thread::get_id(); }

THREAD_ID chThreadLocal::GetThreadId() const { return validName(m_strName) ? idForName(m_strName) : 0; }

// ---- chProcessLocal

bool chProcessLocal::CreateLocalThread(chThreadLocal& loop) {
    if (!bindEndpoint(loop)) return false;
    bindToThread(loop);
    return true;
}

void chProcessLocal::DestroyLocalThread(chThreadLocal& loop) {
    unbindEndpoint(loop);
    if (t_pCurrent == &loop) t_pCurrent = nullptr;
}

bool chProcessLocal::LaunchLocalThread(chThreadLocal& loop) {
    loopState& s = *loop.m_pLoop;
    // A thread that has ended but was not joined is still joinable, so ShutdownLocalThread must
    // come before a relaunch.
    if (s.thread.joinable()) return false;
    // Bound before the thread exists: failure is reported to the caller, and messages sent after
    // this returns are queued even if the thread has not reached Run.
    if (!bindEndpoint(loop)) return false;
    s.thread = std::thread([&loop] {
        bindToThread(loop);
        loop.OnThreadStart();
        loop.Run();
        loop.OnThreadStop();
        t_pCurrent = nullptr;
    });
    return true;
}

// MSG_QUIT goes to the end of the queue, so earlier items are handled first unless the loop exits
// sooner. On the loop's own thread a join would never end, so that case only requests the exit;
// joining and unbinding are left to a later call from another thread.
void chProcessLocal::ShutdownLocalThread(chThreadLocal& loop) {
    loopState& s = *loop.m_pLoop;
    if (!s.thread.joinable()) return;
    if (s.thread.get_id() == std::this_thread::get_id()) {
        loop.ExitLoop(0);
        return;
    }
    s.push(pendingItem{msgObject(MSG_QUIT, 0, 0), nullptr});
    s.thread.join();
    unbindEndpoint(loop);
}

chProcessLocal& uCSystemShareHelpergetGlobalObject() {
    static chProcessLocal process;
    return process;
}

void msgStopLoopOnSignals(chThreadLocal& loop) {
    loopState& s = *loop.m_pLoop;
    if (!s.sigWrite.valid()) {
        int p[2];
        if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return;
        s.sigRead.reset(p[0]);
        s.sigWrite.reset(p[1]);
    }
    // Set before the handlers are installed, so the first signal already finds the pipe.
    g_nSignalWriteFd = s.sigWrite.get();
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    // A loop already in poll watches its old descriptor set; this makes it come round and include
    // sigRead.
    s.signalWake();
}

// ---- handles and messages

THREAD_ID msgGetThreadByName(const char* name) {
    if (!name) return 0;
    std::string path;
    if (!endpointPath(name, path)) return 0;
    bool local;
    {
        busRegistry& reg = registry();
        std::lock_guard<std::mutex> lock(reg.mutex);
        // The registry answers for loops of this process, a connect probe for others. The endpoint
        // may vanish right after, so an id does not promise a successful send.
        local = reg.bound.count(path) != 0;
    }
    if (!local && !endpointLive(path)) return 0;
    return idForName(name);
}

std::string msgGetThreadName(THREAD_ID id) {
    busRegistry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    if (id <= 0 || size_t(id) > reg.names.size()) return std::string();
    return reg.names[size_t(id) - 1];
}

bool msgPostMsgToThread(THREAD_ID to, UINT id, WPARAM w, LPARAM l) {
    return msgPostMsgToThreadEx(to, id, w, l, 0, nullptr);
}

// True means queued here or accepted by the receiver's socket, not handled. The bytes at data are
// copied before this returns.
bool msgPostMsgToThreadEx(THREAD_ID to, UINT id, WPARAM w, LPARAM l, int size, const void* data) {
    std::string path;
    return pathForId(to, path) && postTo(path, id, w, l, size, data);
}

LRESULT msgSendMsgToThread(THREAD_ID to, UINT id, WPARAM w, LPARAM l) {
    return sendSync(to, id, w, l, 0, nullptr, -1, false, nullptr);
}

LRESULT msgSendMsgToThreadEx(THREAD_ID to, UINT id, WPARAM w, LPARAM l, int size, const void* data) {
    return sendSync(to, id, w, l, size, data, -1, false, nullptr);
}

LRESULT msgSendMsgToThreadTimeout(THREAD_ID to, UINT id, WPARAM w, LPARAM l, int timeoutMs) {
    return sendSync(to, id, w, l, 0, nullptr, timeoutMs, false, nullptr);
}

LRESULT msgSendMsgToThreadTimeoutEx(THREAD_ID to, UINT id, WPARAM w, LPARAM l, int size, const void* data,
                                    int timeoutMs) {
    return sendSync(to, id, w, l, size, data, timeoutMs, false, nullptr);
}

LRESULT msgSendCollectReplies(THREAD_ID to, UINT id, WPARAM w, LPARAM l, int size, const void* data,
                              int timeoutMs, std::vector<LRESULT>& replies) {
    return sendSync(to, id, w, l, size, data, timeoutMs, true, &replies);
}

// Counts the endpoints that took the message, the caller's own included. A leftover socket file
// passes the lstat test but refuses the datagram, so it is not counted.
int msgBroadpostThreadMsg(UINT id, WPARAM w, LPARAM l) {
    std::string dir = busDir();
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    if (!d) return 0;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d.get())) {
        struct stat st {};
        std::string name = e->d_name;
        if (validName(name) && ::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
            names.push_back(name);
    }
    int count = 0;
    for (const std::string& name : names) {
        std::string path;
        if (endpointPath(name, path) && postTo(path, id, w, l, 0, nullptr)) ++count;
    }
    return count;
}

chThreadLocal* msgCurrentLoop() { return t_pCurrent; }

// fn runs later on the loop's thread, in order with its queued messages, so what it captures must
// stay valid until then. loop must be alive, as it is not looked up in the registry.
bool msgRunOnLoop(chThreadLocal* loop, std::function<void()> fn) {
    if (!loop || !fn) return false;
    pendingItem item{msgObject(MSG_INTERNAL_CALL, 0, 0), std::move(fn)};
    loop->m_pLoop->push(std::move(item));
    return true;
}

void msgWakeAllLoops() {
    busRegistry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    for (chThreadLocal* loop : reg.loops) loop->m_pLoop->signalWake();
}

// ---- timers

bool timerSetThreadTimer(uintptr_t key, int milliseconds) {
    chThreadLocal* loop = t_pCurrent;
    if (!loop || milliseconds < 0) return false;
    // At least 1 ms: with 0 the timer would be due in every pass and the loop would never sleep.
    int64_t period = std::max(milliseconds, 1);
    std::lock_guard<std::mutex> lock(loop->m_pLoop->mutex);
    loop->m_pLoop->timers[key] = threadTimer{period, nowMs() + period};
    return true;
}

bool timerKillThreadTimer(uintptr_t key) {
    chThreadLocal* loop = t_pCurrent;
    if (!loop) return false;
    std::lock_guard<std::mutex> lock(loop->m_pLoop->mutex);
    return loop->m_pLoop->timers.erase(key) != 0;
}

chThreadTimer::~chThreadTimer() { KillTimer(); }

bool chThreadTimer::SetTimer(int milliseconds, void* user, chMsgProcesser* target, msgMethod method) {
    chThreadLocal* loop = t_pCurrent;
    if (!loop || !target || !method || milliseconds < 0) return false;
    KillTimer();
    m_pHost = loop;
    m_pTarget = target;
    m_pMethod = method;
    m_pUser = user;
    m_bRunning = true;
    std::lock_guard<std::mutex> lock(loop->m_pLoop->mutex);
    loop->m_pLoop->oneShots[this] = nowMs() + milliseconds;
    return true;
}

void chThreadTimer::KillTimer() {
    m_bRunning = false;
    if (!m_pHost) return;
    busRegistry& reg = registry();
    // Held to the end so that the host cannot leave the list, and so be destroyed, between the
    // search and the use of its state.
    std::lock_guard<std::mutex> regLock(reg.mutex);
    // The host loop may be gone already; then nothing of ours is left in it.
    if (std::find(reg.loops.begin(), reg.loops.end(), m_pHost) == reg.loops.end()) return;
    loopState& s = *m_pHost->m_pLoop;
    std::lock_guard<std::mutex> lock(s.mutex);
    s.oneShots.erase(this);
    if (s.firingShot == this) s.firingShot = nullptr;
}

bool chThreadTimer::IsTimerRuning() const { return m_bRunning; }

bool chThreadTimer::fire(msgObject& msg) {
    if (!m_bRunning || !m_pTarget || !m_pMethod) return false;
    // Cleared before the call, so the method can set the same timer again. No member is touched
    // afterwards, so the method may also destroy it.
    m_bRunning = false;
    (m_pTarget->*m_pMethod)(msg);
    return true;
}
