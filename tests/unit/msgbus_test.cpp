/*
 * Drives the message bus through posts, synchronous sends with one or more replies, broadcasts,
 * timers and the end of a loop. testLoop is the receiver throughout: it replies or records by
 * message id, and its records are read with seen() in this process or through kReport from another
 * one. busPeerTest forks a child that serves the loop "peer", which the tests can kill, stop or
 * feed with raw datagrams, while busLocalTest runs its loops on threads. Timer tests move a
 * testClock by hand and call settle() before they look at the result.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <mutex>
#include <thread>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/msgbus.h"
#include "testClock.h"
#include "rawDatagram.h"
#include "testRoot.h"

namespace {

constexpr UINT kEcho = 0x100;     // replies lParam * 2
constexpr UINT kTwice = 0xb0009;  // replies 1, then 2
constexpr UINT kSilent = 0x101;   // handled, no reply
constexpr UINT kHold = 0x102;     // never returns (child only)
constexpr UINT kRecord = 0x103;   // remembered
constexpr UINT kReport = 0x104;   // replies id, w, l, size, then each payload byte of the last kRecord
constexpr uintptr_t kTimerKey = 0x5151;

// Guards every wait on another thread or process, so a fault fails instead of hanging.
constexpr int kGuardMs = 5000;

struct seenMessage {
    UINT id;
    WPARAM w;
    LPARAM l;
    std::string data;
};

class testLoop : public chThreadLocal {
public:
    explicit testLoop(const char* name, int holdFd = -1) : chThreadLocal(name), m_nHoldFd(holdFd) {}

    // Returning 1 claims a message and is separate from replying: kSilent is claimed without a
    // reply, and its waiting sender gets 0. Ids without a case, such as a broadcast, are recorded.
    int OnMessage(msgObject& msg) override {
        switch (msg.message) {
        case kEcho: msg.ReplyMessage(msg.lParam * 2); return 1;
        case kTwice: msg.ReplyMessage(1); msg.ReplyMessage(2); return 1;
        case kSilent: return 1;
        case kHold: hold(); return 1;
        case kReport: report(msg); return 1;
        }
        // Other timer keys belong to chThreadTimer objects: leave them to the platform.
        if (msg.message == MSG_TIMER && msg.wParam != kTimerKey) return 0;
        record(msg);
        return 1;
    }

    // Handler for the chThreadTimer objects, passed to SetTimer through asMsgMethod. It runs on
    // the loop's thread, so the count is taken under the mutex that shots() uses.
    int onShot(msgObject& msg) {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_nShots;
        m_cv.notify_all();
        return 1;
    }

    bool waitCount(size_t n) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::milliseconds(kGuardMs), [&] { return m_vSeen.size() >= n; });
    }
    // Returns a copy made under the lock, so the caller can read it while the loop goes on
    // recording.
    std::vector<seenMessage> seen() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vSeen;
    }
    int shots() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_nShots;
    }

private:
    void record(msgObject& msg) {
        const char* p = static_cast<const char*>(msg.GetExtraData());
        std::lock_guard<std::mutex> lock(m_mutex);
        // std::string must not be built from a null pointer, hence the empty text when there is no
        // payload. The explicit size keeps zero bytes inside the payload.
        m_vSeen.push_back({msg.message, msg.wParam, msg.lParam, std::string(p ? p : "", msg.GetExtraSize())});
        m_cv.notify_all();
    }
    void report(msgObject& msg) {
        // seen() has released the mutex again before the replies go out. With nothing recorded no
        // reply is sent. A payload of 5 bytes gives 4 + 5 = 9 replies.
        std::vector<seenMessage> all = seen();
        if (all.empty()) return;
        const seenMessage& last = all.back();
        for (LRESULT v : {LRESULT(last.id), LRESULT(last.w), last.l, LRESULT(last.data.size())}) msg.ReplyMessage(v);
        // unsigned char makes each byte a reply from 0 to 255, where a plain char could turn
        // negative.
        for (unsigned char c : last.data) msg.ReplyMessage(c);
    }
    void hold() {
        char c = 'h';
        // The byte tells the parent that the handler has been entered. pause() returns after a
        // caught signal, so it is called in a loop. Without a descriptor hold() returns at once.
        if (m_nHoldFd >= 0 && ::write(m_nHoldFd, &c, 1) == 1)
            for (;;) ::pause();
    }

    int m_nHoldFd;
    // Guards m_vSeen and m_nShots, which the loop's thread writes and the test's thread reads.
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<seenMessage> m_vSeen;
    int m_nShots = 0;
};

bool readByte(int fd, char& c) {
    pollfd p{fd, POLLIN, 0};
    // When the only writer dies, poll wakes up and read returns 0, so the wait ends early with
    // false.
    return ::poll(&p, 1, kGuardMs) == 1 && ::read(fd, &c, 1) == 1;
}

// Runs fn on the loop's thread and returns its result.
template <class F>
auto runOn(chThreadLocal& loop, F fn) -> decltype(fn()) {
    // fn must return a value to hand to the promise, which is why callers with nothing to report
    // return 0. The task uses done and fn by reference; both stay alive because result.get() waits
    // for the value before this function returns.
    std::promise<decltype(fn())> done;
    msgRunOnLoop(&loop, [&] { done.set_value(fn()); });
    auto result = done.get_future();
    if (result.wait_for(std::chrono::milliseconds(kGuardMs)) != std::future_status::ready) ADD_FAILURE();
    return result.get();
}

// Two round trips: the loop has evaluated its timers at least once after the last advance.
void settle(chThreadLocal& loop) {
    runOn(loop, [] { return 0; });
    runOn(loop, [] { return 0; });
}

// Builds the 32-byte datagram header by hand, low byte first: magic at 0, version at 4, flags at
// 6, id at 8, payload size at 12, w at 16 and l at 24. Id 0x103, for example, becomes the bytes 03
// 01 00 00 at offset 8. A negative l is written as its two's complement.
std::string header(uint32_t magic, uint16_t version, uint16_t flags, uint32_t id, uint32_t extra, uint64_t w,
                   int64_t l) {
    std::string h(32, '\0');
    auto put = [&](size_t at, uint64_t v, int n) {
        for (int i = 0; i < n; ++i) h[at + i] = char(v >> (8 * i));
    };
    put(0, magic, 4);
    put(4, version, 2);
    put(6, flags, 2);
    put(8, id, 4);
    put(12, extra, 4);
    put(16, w, 8);
    put(24, uint64_t(l), 8);
    return h;
}
constexpr uint32_t kMagic = 0x4d42535a;

// A second process on the bus: a child that serves testLoop "peer" until it is told to stop.
class busPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // ready tells the parent that the child's endpoint exists; held carries the byte written
        // by hold(). The test root was made with the fixture, before the fork, so both processes
        // use the same socket directory.
        int ready[2], held[2];
        ASSERT_EQ(0, ::pipe2(ready, O_CLOEXEC));
        ASSERT_EQ(0, ::pipe2(held, O_CLOEXEC));
        m_nPid = ::fork();
        ASSERT_GE(m_nPid, 0);
        if (m_nPid == 0) {
            testLoop loop("peer", held[1]);
            // Must be in place before the ready byte is sent, or a SIGTERM from the test could
            // kill the child instead of ending Run().
            msgStopLoopOnSignals(loop);
            // The child leaves through _exit, so it neither returns into the test runner nor
            // flushes output buffers copied from the parent. Codes 3 and 4 stand for a failed
            // start, 40 and above for a finished Run().
            if (!uCSystemShareHelpergetGlobalObject().CreateLocalThread(loop)) ::_exit(3);
            char c = 'r';
            if (::write(ready[1], &c, 1) != 1) ::_exit(4);
            int rc = loop.Run();
            uCSystemShareHelpergetGlobalObject().DestroyLocalThread(loop);
            ::_exit(40 + rc);  // teardown ran
        }
        ::close(ready[1]);
        ::close(held[1]);
        // With the parent's write ends closed, only the child holds them, so its death ends a
        // readByte() instead of leaving it to run into the time limit.
        m_nHeld = held[0];
        char c;
        ASSERT_TRUE(readByte(ready[0], c));
        ::close(ready[0]);
        m_nPeer = msgGetThreadByName("peer");
        ASSERT_NE(0, m_nPeer);
    }
    void TearDown() override {
        // reap() sets m_nPid to -1 once the child is collected. The check matters, because
        // kill(-1) would signal every process this user may reach.
        if (m_nPid > 0) {
            ::kill(m_nPid, SIGKILL);
            ::waitpid(m_nPid, nullptr, 0);
        }
        ::close(m_nHeld);
    }
    // The child's exit status; the child is gone afterwards.
    int reap() {
        int status = 0;
        // Polls about once per millisecond, so a child that does not end gives -1 after roughly
        // five seconds. Death by a signal is reported as 128 plus its number, for instance 137 for
        // SIGKILL.
        for (int i = 0; i < kGuardMs; ++i) {
            if (::waitpid(m_nPid, &status, WNOHANG) == m_nPid) {
                m_nPid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            ::usleep(1000);
        }
        return -1;
    }
    std::string peerSocket() const { return m_root.host("/tmp/.msgbus/peer"); }

    testRoot m_root;
    pid_t m_nPid = -1;
    int m_nHeld = -1;
    THREAD_ID m_nPeer = 0;
};

TEST_F(busPeerTest, PostThenSyncQueryCarriesEveryField) {
    const char text[] = "hi\0x";  // the embedded NUL and the terminator travel too
    ASSERT_TRUE(msgPostMsgToThreadEx(m_nPeer, kRecord, WPARAM(0xfffffffful), -7, sizeof(text), text));
    std::vector<LRESULT> replies;
    // The post was made first and is handled first, so the report describes it. The return value
    // is the first reply, here the recorded id.
    EXPECT_EQ(LRESULT(kRecord), msgSendCollectReplies(m_nPeer, kReport, 0, 0, 0, nullptr, kGuardMs, replies));
    // The w value goes through the same casts as in report(), so the comparison holds whatever the
    // widths of the types. The size is 5: four characters and the terminator.
    std::vector<LRESULT> expected{kRecord, LRESULT(0xfffffffful), -7, 5, 'h', 'i', 0, 'x', 0};
    EXPECT_EQ(expected, replies);

    EXPECT_EQ(42, msgSendMsgToThread(m_nPeer, kEcho, 0, 21));
    EXPECT_EQ(-8, msgSendMsgToThreadTimeout(m_nPeer, kEcho, 0, -4, kGuardMs));
}

TEST_F(busPeerTest, DoubleReplyAndSilentHandler) {
    // A plain send returns the first reply and drops the second; the collecting call below keeps
    // both in order.
    EXPECT_EQ(1, msgSendMsgToThreadTimeout(m_nPeer, kTwice, 0, 0, kGuardMs));
    std::vector<LRESULT> replies;
    EXPECT_EQ(1, msgSendCollectReplies(m_nPeer, kTwice, 0, 0, 0, nullptr, kGuardMs, replies));
    EXPECT_EQ((std::vector<LRESULT>{1, 2}), replies);

    EXPECT_EQ(0, msgSendMsgToThread(m_nPeer, kSilent, 0, 0));
    // replies still holds 1 and 2 from the call before, so the call has to empty it even when no
    // reply comes.
    EXPECT_EQ(0, msgSendCollectReplies(m_nPeer, kSilent, 0, 0, 0, nullptr, kGuardMs, replies));
    EXPECT_TRUE(replies.empty());
}

TEST_F(busPeerTest, ReceiverDyingMidSendGivesNoReceiver) {
    // This send has no time limit, so it needs a thread of its own, and only the receiver's death
    // can end its wait.
    auto sent = std::async(std::launch::async, [&] { return msgSendMsgToThread(m_nPeer, kHold, 0, 0); });
    char c;
    ASSERT_TRUE(readByte(m_nHeld, c));  // the child holds the message now
    ::kill(m_nPid, SIGKILL);
    ASSERT_EQ(std::future_status::ready, sent.wait_for(std::chrono::milliseconds(kGuardMs)));
    EXPECT_EQ(kMsgNoReceiver, sent.get());
    EXPECT_EQ(128 + SIGKILL, reap());

    // Gone for good: the stale socket file is no live endpoint.
    EXPECT_EQ(0, msgGetThreadByName("peer"));
    // m_nPeer was looked up while the child lived. The old id now fails just as the lookup by name
    // does.
    EXPECT_EQ(kMsgNoReceiver, msgSendMsgToThreadTimeout(m_nPeer, kEcho, 0, 1, kGuardMs));
    EXPECT_FALSE(msgPostMsgToThread(m_nPeer, kRecord, 0, 0));
}

TEST_F(busPeerTest, TimeOutWhileTheReceiverIsBusy) {
    // kHold blocks the child's loop for good, so the second call waits behind it and is never
    // handled. Running out of time gives the same value as a missing receiver.
    EXPECT_EQ(kMsgNoReceiver, msgSendMsgToThreadTimeout(m_nPeer, kHold, 0, 0, 30));
    std::vector<LRESULT> replies;
    EXPECT_EQ(kMsgNoReceiver, msgSendCollectReplies(m_nPeer, kEcho, 0, 1, 0, nullptr, 30, replies));
}

TEST_F(busPeerTest, QuitEndsRunSoTeardownRuns) {
    ASSERT_TRUE(msgPostMsgToThread(m_nPeer, MSG_QUIT, 5, 0));
    // The 5 posted with MSG_QUIT becomes the result of Run(), and the child adds it to 40.
    EXPECT_EQ(45, reap());
    EXPECT_FALSE(m_root.exists("/tmp/.msgbus/peer"));  // the endpoint removed its socket file
}

TEST_F(busPeerTest, StopSignalEndsRun) {
    ::kill(m_nPid, SIGTERM);
    // 40 means that Run() returned 0 and teardown followed. A child killed by the signal itself
    // would give 128 + 15 = 143.
    EXPECT_EQ(40, reap());
}

TEST_F(busPeerTest, SecondLiveEndpointOfTheSameNameIsRefused) {
    testLoop twin("peer");
    EXPECT_FALSE(uCSystemShareHelpergetGlobalObject().CreateLocalThread(twin));
    // DestroyLocalThread is called even though the creation failed. The echo that follows shows
    // that it leaves the socket of the real peer alone.
    uCSystemShareHelpergetGlobalObject().DestroyLocalThread(twin);
    EXPECT_EQ(42, msgSendMsgToThreadTimeout(m_nPeer, kEcho, 0, 21, kGuardMs));
}

TEST_F(busPeerTest, MalformedDatagramsAreDroppedAndTheLoopServesOn) {
    int pipeFds[2];
    ASSERT_EQ(0, ::pipe(pipeFds));
    // An fd of -1 sends no descriptor. Flag 1 marks a synchronous message, which needs a socket
    // descriptor for its replies, while a post must carry none. The payload size must match
    // exactly: for the three bytes "abc" both 100 and 1 are wrong.
    struct rawCase {
        const char* what;
        std::string bytes;
        int fd;
    } cases[] = {
        {"empty", "", -1},
        {"short", "ZSB", -1},
        {"zero header", std::string(32, '\0'), -1},
        {"unknown version", header(kMagic, 9, 0, kRecord, 0, 0, 0), -1},
        {"extra longer than sent", header(kMagic, 1, 0, kRecord, 100, 0, 0) + "abc", -1},
        {"extra shorter than sent", header(kMagic, 1, 0, kRecord, 1, 0, 0) + "abc", -1},
        {"sync without channel", header(kMagic, 1, 1, kEcho, 0, 0, 1), -1},
        {"post with a descriptor", header(kMagic, 1, 0, kRecord, 0, 0, 0), pipeFds[1]},
        {"channel not a socket", header(kMagic, 1, 1, kEcho, 0, 0, 1), pipeFds[1]},
    };
    // Sending succeeds in every row, because it is the receiver that drops the datagram and the
    // sender is not told.
    for (const rawCase& c : cases) EXPECT_TRUE(sendRawDatagram(peerSocket(), c.bytes, c.fd)) << c.what;
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);

    // Nothing was recorded, and a well-formed datagram written by hand is understood.
    ASSERT_TRUE(sendRawDatagram(peerSocket(), header(kMagic, 1, 0, kRecord, 2, 0x1122334455667788ull, -2) + "ok"));
    std::vector<LRESULT> replies;
    msgSendCollectReplies(m_nPeer, kReport, 0, 0, 0, nullptr, kGuardMs, replies);
    // Where WPARAM has 32 bits, the cast leaves 0x55667788, the low half of the eight bytes sent.
    std::vector<LRESULT> expected{kRecord, LRESULT(WPARAM(0x1122334455667788ull)), -2, 2, 'o', 'k'};
    EXPECT_EQ(expected, replies);
}

// ---- loops of this process

class busLocalTest : public ::testing::Test {
protected:
    // The loops must stop before the fixture's members are destroyed, since their threads use
    // them. Some tests never launch loopB, so shutting down an unlaunched loop has to work as
    // well.
    void TearDown() override {
        for (testLoop* loop : {&m_a, &m_b}) uCSystemShareHelpergetGlobalObject().ShutdownLocalThread(*loop);
    }
    // LaunchLocalThread also runs the loop on its own thread, while CreateLocalThread leaves the
    // call of Run() to its user.
    bool launch(testLoop& loop) { return uCSystemShareHelpergetGlobalObject().LaunchLocalThread(loop); }

    testRoot m_root;
    testLoop m_a{"loopA"};
    testLoop m_b{"loopB"};
};

TEST_F(busLocalTest, SyncAcrossThreadsAndInlineToOwnLoop) {
    ASSERT_TRUE(launch(m_a));
    THREAD_ID a = msgGetThreadByName("loopA");
    ASSERT_NE(0, a);
    EXPECT_EQ(a, m_a.GetThreadId());
    EXPECT_EQ("loopA", msgGetThreadName(a));
    EXPECT_EQ(42, msgSendMsgToThreadTimeout(a, kEcho, 0, 21, kGuardMs));
    std::vector<LRESULT> replies;
    EXPECT_EQ(1, msgSendCollectReplies(a, kTwice, 0, 0, 0, nullptr, kGuardMs, replies));
    EXPECT_EQ((std::vector<LRESULT>{1, 2}), replies);

    // A send from a loop to itself runs the handler in place rather than deadlocking.
    EXPECT_EQ(42, runOn(m_a, [&] { return msgSendMsgToThread(a, kEcho, 0, 21); }));
    EXPECT_TRUE(runOn(m_a, [&] { return m_a.IsCalledByThisThread() && msgCurrentLoop() == &m_a; }));
    EXPECT_FALSE(m_a.IsCalledByThisThread());
}

TEST_F(busLocalTest, BroadcastReachesEveryLiveEndpoint) {
    ASSERT_TRUE(launch(m_a));
    ASSERT_TRUE(launch(m_b));
    // A socket file whose owner is gone.
    int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    // bind creates the socket file and close does not remove it, which leaves a name that nobody
    // serves.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, m_root.host("/tmp/.msgbus/stale").c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
    ::close(fd);

    // The result counts the endpoints reached: loopA and loopB, but not the stale file.
    EXPECT_EQ(2, msgBroadpostThreadMsg(0x10201, 1, -1));
    for (testLoop* loop : {&m_a, &m_b}) {
        // Posts arrive some time after the call returns, so seen()[0] may only be read after this
        // wait.
        ASSERT_TRUE(loop->waitCount(1));
        seenMessage m = loop->seen()[0];
        EXPECT_EQ(0x10201u, m.id);
        EXPECT_EQ(1u, m.w);
        EXPECT_EQ(-1, m.l);
    }

    // The stale name can be taken over.
    testLoop taker("stale");
    EXPECT_TRUE(launch(taker));
    EXPECT_NE(0, msgGetThreadByName("stale"));
    uCSystemShareHelpergetGlobalObject().ShutdownLocalThread(taker);
    EXPECT_EQ(0, msgGetThreadByName("stale"));
}

TEST_F(busLocalTest, BadTargetsFailCleanly) {
    ASSERT_TRUE(launch(m_a));
    EXPECT_EQ(0, msgGetThreadByName("nobody"));
    EXPECT_EQ(0, msgGetThreadByName(nullptr));
    // Endpoint names become file names in the socket directory, so a name with a slash must not be
    // looked up as a path.
    EXPECT_EQ(0, msgGetThreadByName("../etc"));
    EXPECT_EQ(kMsgNoReceiver, msgSendMsgToThread(0, kEcho, 0, 1));
    EXPECT_EQ(kMsgNoReceiver, msgSendMsgToThread(9999, kEcho, 0, 1));
    EXPECT_FALSE(msgPostMsgToThread(0, kRecord, 0, 0));

    THREAD_ID a = m_a.GetThreadId();
    // A payload that is too large is refused as a whole and not cut. The next line does the same
    // for a size without data.
    EXPECT_FALSE(msgPostMsgToThreadEx(a, kRecord, 0, 0, 70000, std::string(70000, 'x').data()));
    EXPECT_FALSE(msgPostMsgToThreadEx(a, kRecord, 0, 0, 4, nullptr));

    testLoop twin("loopA");
    EXPECT_FALSE(launch(twin));
    // The name becomes part of a socket path, and on Linux sun_path holds just 108 bytes, fewer
    // than these 120 characters.
    testLoop longName(std::string(120, 'n').c_str());
    EXPECT_FALSE(launch(longName));
    // The first loopA is unharmed.
    EXPECT_EQ(42, msgSendMsgToThreadTimeout(a, kEcho, 0, 21, kGuardMs));
}

namespace {

// True once the thread sleeps in the kernel (here: waiting for its reply).
bool threadSleeps(pid_t tid) {
    std::string stat = readHostFile("/proc/self/task/" + std::to_string(tid) + "/stat");
    // The line reads like "412 (unit) S 1". The thread name may itself contain a closing
    // parenthesis, so the last one is searched, and the state letter stands two places after it.
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

}  // namespace

// A loop that stops while a synchronous send waits in its queue lets that sender go.
TEST_F(busLocalTest, ASendQueuedForALoopThatStopsGetsNoReceiver) {
    std::future<LRESULT> reply;  // before the loop: a hanging sender is freed by its destruction
    std::atomic<pid_t> sender{0};
    testLoop idle("idleLoop");
    ASSERT_TRUE(uCSystemShareHelpergetGlobalObject().CreateLocalThread(idle));  // bound, never run
    THREAD_ID id = idle.GetThreadId();
    reply = std::async(std::launch::async, [id, &sender] {
        // /proc needs the kernel's thread id. Storing it before the send lets the test watch this
        // thread; 0 means it has not started yet.
        sender = pid_t(::syscall(SYS_gettid));
        return msgSendMsgToThread(id, kEcho, 0, 1);
    });
    // Destroying the loop before the send is queued would only test a missing receiver, so the
    // test first waits for the sender to sleep. The number of rounds is limited so that a fault
    // cannot hang it.
    for (int i = 0; i < 100000 && (sender == 0 || !threadSleeps(sender)); ++i) std::this_thread::yield();
    uCSystemShareHelpergetGlobalObject().DestroyLocalThread(idle);
    ASSERT_EQ(std::future_status::ready, reply.wait_for(std::chrono::milliseconds(kGuardMs)));
    EXPECT_EQ(kMsgNoReceiver, reply.get());
}

TEST_F(busLocalTest, ThreadTimersRepeatRestartAndStop) {
    testClock clock;
    ASSERT_TRUE(launch(m_a));
    // The timer belongs to the loop of the thread that sets it, so the call has to run on the
    // loop's thread.
    ASSERT_TRUE(runOn(m_a, [] { return timerSetThreadTimer(kTimerKey, 100); }));
    auto fired = [&] { return m_a.seen().size(); };

    // With a period of 100 nothing is due at 99; the first timer message comes at 100 and the
    // second at 200.
    clock.advance(99);
    settle(m_a);
    EXPECT_EQ(0u, fired());
    clock.advance(1);
    settle(m_a);
    EXPECT_EQ(1u, fired());
    clock.advance(100);
    settle(m_a);
    ASSERT_EQ(2u, fired());
    EXPECT_EQ(MSG_TIMER, m_a.seen()[1].id);
    EXPECT_EQ(kTimerKey, m_a.seen()[1].w);

    // Setting again restarts with the new period.
    ASSERT_TRUE(runOn(m_a, [] { return timerSetThreadTimer(kTimerKey, 300); }));
    // The new period counts from the restart at 200, so nothing comes at 400 and the third message
    // comes at 500. The old period would have fired during this step.
    clock.advance(200);
    settle(m_a);
    EXPECT_EQ(2u, fired());
    clock.advance(100);
    settle(m_a);
    EXPECT_EQ(3u, fired());

    EXPECT_TRUE(runOn(m_a, [] { return timerKillThreadTimer(kTimerKey); }));
    EXPECT_FALSE(runOn(m_a, [] { return timerKillThreadTimer(kTimerKey); }));
    clock.advance(1000);
    settle(m_a);
    EXPECT_EQ(3u, fired());

    // Timers belong to a loop: a thread without one has none.
    EXPECT_FALSE(timerSetThreadTimer(kTimerKey, 100));
}

TEST_F(busLocalTest, SingleShotTimerRunsItsMethodOnce) {
    testClock clock;
    ASSERT_TRUE(launch(m_a));
    chThreadTimer shot, killed;
    msgMethod method = asMsgMethod(&testLoop::onShot);
    int user = 0;
    ASSERT_TRUE(runOn(m_a, [&] {
        return shot.SetTimer(50, &user, &m_a, method) && killed.SetTimer(50, nullptr, &m_a, method);
    }));
    EXPECT_TRUE(shot.IsTimerRuning());
    EXPECT_EQ(&m_a, shot.hostThread());
    EXPECT_EQ(&user, shot.GetUser());
    runOn(m_a, [&] {
        killed.KillTimer();
        return 0;
    });

    // Both timers were due after 50, so a count of 1 shows that the killed one stayed silent.
    clock.advance(50);
    settle(m_a);
    EXPECT_EQ(1, m_a.shots());
    EXPECT_FALSE(shot.IsTimerRuning());
    // Ten more periods of 50 pass without another call, which a repeating timer would not allow.
    clock.advance(500);
    settle(m_a);
    EXPECT_EQ(1, m_a.shots());

    // Set again: a fresh single shot.
    ASSERT_TRUE(runOn(m_a, [&] { return shot.SetTimer(10, nullptr, &m_a, method); }));
    clock.advance(10);
    settle(m_a);
    EXPECT_EQ(2, m_a.shots());
    EXPECT_FALSE(shot.SetTimer(10, nullptr, &m_a, method));  // no loop on this thread
}

TEST_F(busLocalTest, SleepsAndTicksFollowTheInstalledClock) {
    testClock clock;
    uint32_t before = kobGetTickCount();
    kobSleep(250);
    // No time really passes: the sleep moves the installed clock by exactly 250, and nothing else
    // advances it here. The unsigned sum wraps round in the same way as the tick count.
    EXPECT_EQ(before + 250, kobGetTickCount());
}

}  // namespace
