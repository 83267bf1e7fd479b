// The loop: its object, its run and the dispatch of what it receives.
#define MSGBUS_INTERNAL
#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <climits>

#include "log.h"
#include "platform/msgEndpoint.h"
#include "platform/msgReply.h"

using namespace ns_msgbus;

namespace {

// One pointer per thread: it is how timer calls and synchronous sends find the loop they run on.
thread_local chThreadLocal* t_pCurrent = nullptr;

void bindToThread(chThreadLocal& loop) {
    loopOf(loop).ownerThread = std::this_thread::get_id();
    t_pCurrent = &loop;
}

// Gives poll its time-out: 0 when items are queued or a timer is overdue, -1 to wait without limit
// when there is no timer, else the milliseconds left. A deadline 250 ms ahead gives 250, and very
// distant ones are cut to INT_MAX, after which the loop simply computes again.
int nextTimeoutMs(loopState& s) {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.queue.empty()) return 0;
    int64_t nearest = nearestTimerDeadline(s);
    if (nearest == INT64_MAX) return -1;
    int64_t left = nearest - nowMs();
    return left <= 0 ? 0 : int(std::min<int64_t>(left, INT_MAX));
}

void waitForWork(chThreadLocal& loop) {
    loopState& s = loopOf(loop);
    pollfd fds[3];
    int count = 0;
    fds[count++] = {s.wake.get(), POLLIN, 0};
    // The socket and the signal pipe are optional, so their places in the array vary; -1 marks an
    // absent one. The socket's result is not looked at, because drainSocket reads without blocking
    // anyway.
    int sockIndex = s.socket.valid() ? count : -1;
    if (sockIndex >= 0) fds[count++] = {s.socket.get(), POLLIN, 0};
    int sigIndex = s.sigRead.valid() ? count : -1;
    if (sigIndex >= 0) fds[count++] = {s.sigRead.get(), POLLIN, 0};
    if (::poll(fds, nfds_t(count), nextTimeoutMs(s)) <= 0) return;
    if (fds[0].revents & POLLIN) {
        uint64_t value;
        // Reading resets the eventfd counter, so any number of wakes collapses into one. Left
        // unread, it would make every later poll return at once.
        ssize_t ignored = ::read(s.wake.get(), &value, sizeof(value));
        (void)ignored;
    }
    if (sigIndex >= 0 && (fds[sigIndex].revents & POLLIN)) stopOnSignal(loop);
}

void drainQueue(chThreadLocal& loop) {
    loopState& s = loopOf(loop);
    size_t count;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        count = s.queue.size();
    }
    // Only what was queued before this pass, so timers and the socket get their turn.
    for (size_t i = 0; i < count && !s.exitRequested; ++i) {
        pendingItem item;
        {
            // The lock covers only the removal. Handlers run without it, so they can set timers or
            // send to their own loop, which need the same mutex.
            std::lock_guard<std::mutex> lock(s.mutex);
            if (s.queue.empty()) return;
            item = std::move(s.queue.front());
            s.queue.pop_front();
        }
        handleItem(loop, item);
    }
}

void drainSocket(chThreadLocal& loop) {
    loopState& s = loopOf(loop);
    // At most 64 datagrams per pass, dropped ones included, so a busy sender cannot starve the
    // timers. The rest stay in the socket and end the next poll at once. The socket is tested each
    // time because a handler may unbind its own loop.
    for (int i = 0; i < 64 && s.socket.valid() && !s.exitRequested; ++i) {
        pendingItem item;
        recvResult r = receiveDatagram(s, item.msg);
        if (r == recvResult::none) return;
        if (r == recvResult::message) handleItem(loop, item);
    }
}

}  // namespace

// A queued function runs alone and has no sender to answer. MSG_QUIT ends the loop without
// reaching OnMessage; other messages go to TryThreadMessage only if OnMessage returns 0.
// finishMessage comes last in each message case, so a synchronous sender is released even when
// nobody handled its message.
void ns_msgbus::handleItem(chThreadLocal& loop, pendingItem& item) {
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

// ---- chThreadLocal

chThreadLocal::chThreadLocal(const char* name) : m_pLoop(new loopState), m_strName(name ? name : "") {
    // The wake descriptor exists from construction on, so a wake given before Run stays counted
    // and ends its first poll.
    m_pLoop->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    busRegistry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    reg.loops.push_back(this);
}

chThreadLocal::~chThreadLocal() {
    {
        busRegistry& reg = registry();
        std::lock_guard<std::mutex> lock(reg.mutex);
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
    releaseStopSignals(s);
    if (t_pCurrent == this) t_pCurrent = nullptr;
}

int chThreadLocal::DefaultProcessMessage(msgObject& msg) {
    ZLOG(LOG_LEVEL_INFO, "msgbus: '%s' left message 0x%x unhandled\n", m_strName.c_str(), msg.message);
    return 0;
}

// Items, datagrams and timers take turns, with the time read after the first two so that timers
// falling due meanwhile fire in the same pass. An ExitLoop made before Run is honoured: the body
// is skipped and its code returned. Clearing the flag at the end allows another run.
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

bool chThreadLocal::PostThreadMsg(UINT id, WPARAM w, LPARAM l) {
    m_pLoop->push(pendingItem{msgObject(id, w, l), nullptr});
    return true;
}

void chThreadLocal::ExitLoop(int code) {
    // The code is stored before the flag, because Run returns it as soon as it sees the flag. The
    // wake comes last, to end a poll already in progress.
    m_pLoop->exitCode = code;
    m_pLoop->exitRequested = true;
    m_pLoop->signalWake();
}

bool chThreadLocal::IsCalledByThisThread() const { return m_pLoop->ownerThread.load() == std::this_thread::get_id(); }

THREAD_ID chThreadLocal::GetThreadId() const { return validName(m_strName) ? idForName(m_strName) : 0; }

// ---- chProcessLocal

bool chProcessLocal::CreateLocalThread(chThreadLocal& loop) {
    // Binding comes first, so a failure leaves the thread's current loop as it was. The loop is
    // only attached to the calling thread here; Run is still up to the caller.
    if (!bindEndpoint(loop)) return false;
    bindToThread(loop);
    return true;
}

void chProcessLocal::DestroyLocalThread(chThreadLocal& loop) {
    unbindEndpoint(loop);
    if (t_pCurrent == &loop) t_pCurrent = nullptr;
}

bool chProcessLocal::LaunchLocalThread(chThreadLocal& loop) {
    loopState& s = loopOf(loop);
    if (s.thread.joinable()) return false;
    // Bound before the thread starts, so senders can reach the name once this returns true, and
    // their messages wait in the queue.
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

void chProcessLocal::ShutdownLocalThread(chThreadLocal& loop) {
    loopState& s = loopOf(loop);
    if (!s.thread.joinable()) return;
    // A thread cannot join itself, so from inside the loop this only asks it to end. Joining and
    // unbinding are then left to a later call from another thread.
    if (s.thread.get_id() == std::this_thread::get_id()) {
        loop.ExitLoop(0);
        return;
    }
    // Quits through the queue, since ExitLoop would make drainQueue stop with items still waiting.
    s.push(pendingItem{msgObject(MSG_QUIT, 0, 0), nullptr});
    s.thread.join();
    unbindEndpoint(loop);
}

chProcessLocal& uCSystemShareHelpergetGlobalObject() {
    static chProcessLocal process;
    return process;
}

// ---- the calling thread's loop

chThreadLocal* msgCurrentLoop() { return t_pCurrent; }

bool msgRunOnLoop(chThreadLocal* loop, std::function<void()> fn) {
    if (!loop || !fn) return false;
    pendingItem item{msgObject(MSG_INTERNAL_CALL, 0, 0), std::move(fn)};
    loopOf(*loop).push(std::move(item));
    return true;
}

void msgWakeAllLoops() {
    busRegistry& reg = registry();
    // The destructor needs this lock to take a loop off the list, so no loop can vanish during the
    // walk. Each woken loop also computes its timer wait anew.
    std::lock_guard<std::mutex> lock(reg.mutex);
    for (chThreadLocal* loop : reg.loops) loopOf(*loop).signalWake();
}
