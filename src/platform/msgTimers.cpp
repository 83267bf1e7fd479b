// Thread timers (MSG_TIMER with a key, every period) and single-shot chThreadTimer
// objects, both kept in the loop that set them and fired from its run.
#define MSGBUS_INTERNAL
#include <algorithm>
#include <climits>

#include "platform/msgEndpoint.h"

using namespace ns_msgbus;

// Reads both maps without locking, so the caller must hold the loop's mutex, as nextTimeoutMs
// does. INT64_MAX means that no timer is set.
int64_t ns_msgbus::nearestTimerDeadline(const loopState& s) {
    int64_t nearest = INT64_MAX;
    for (auto& t : s.timers) nearest = std::min(nearest, t.second.deadline);
    for (auto& t : s.oneShots) nearest = std::min(nearest, t.second);
    return nearest;
}

void ns_msgbus::fireThreadTimers(chThreadLocal& loop, int64_t now) {
    loopState& s = loopOf(loop);
    // Due keys are copied first because handlers run without the lock and may add or remove
    // timers, which would upset a walk over the map.
    std::vector<uintptr_t> due;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        for (auto& t : s.timers) {
            if (t.second.deadline > now) continue;
            due.push_back(t.first);
            // Counted from now, not from the missed deadline, so late ticks merge. With a period
            // of 100, due at 1000 and seen at 1250, one message is sent and the next is due at
            // 1350.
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

void ns_msgbus::fireOneShots(chThreadLocal& loop, int64_t now) {
    loopState& s = loopOf(loop);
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
            // Removed before its handler runs, so a SetTimer made there adds a fresh entry that
            // this pass leaves alone. firingShot then tells TryThreadMessage which timer the
            // message stands for.
            s.oneShots.erase(it);
            s.firingShot = timer;
        }
        pendingItem item{msgObject(MSG_TIMER, WPARAM(reinterpret_cast<uintptr_t>(timer)), 0), nullptr};
        handleItem(loop, item);
        std::lock_guard<std::mutex> lock(s.mutex);
        // Still set if OnMessage consumed the message and TryThreadMessage never ran.
        if (s.firingShot == timer) s.firingShot = nullptr;
    }
}

int chThreadLocal::TryThreadMessage(msgObject& msg) {
    if (msg.message == MSG_TIMER) {
        chThreadTimer* timer = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_pLoop->mutex);
            chThreadTimer* firing = m_pLoop->firingShot;
            // wParam may be a thread timer's key or any posted value, so it is only compared with
            // the timer being fired and never used as a pointer itself. Clearing firingShot makes
            // it fire once; fire is called after the lock ends, since its method may set timers.
            if (firing && reinterpret_cast<uintptr_t>(firing) == msg.wParam) {
                timer = firing;
                m_pLoop->firingShot = nullptr;
            }
        }
        if (timer && timer->fire(msg)) return 1;
    }
    return DefaultProcessMessage(msg);
}

bool timerSetThreadTimer(uintptr_t key, int milliseconds) {
    chThreadLocal* loop = msgCurrentLoop();
    if (!loop || milliseconds < 0) return false;
    // At least 1 ms: a period of 0 would be due on every pass and keep the loop from ever
    // sleeping.
    int64_t period = std::max(milliseconds, 1);
    loopState& s = loopOf(*loop);
    std::lock_guard<std::mutex> lock(s.mutex);
    // Setting an existing key again replaces its period and restarts it. No wake is needed, as the
    // caller is on the loop's own thread and the next poll computes its time-out afresh.
    s.timers[key] = threadTimer{period, nowMs() + period};
    return true;
}

bool timerKillThreadTimer(uintptr_t key) {
    chThreadLocal* loop = msgCurrentLoop();
    if (!loop) return false;
    loopState& s = loopOf(*loop);
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.timers.erase(key) != 0;
}

chThreadTimer::~chThreadTimer() { KillTimer(); }

bool chThreadTimer::SetTimer(int milliseconds, void* user, chMsgProcesser* target, msgMethod method) {
    chThreadLocal* loop = msgCurrentLoop();
    if (!loop || !target || !method || milliseconds < 0) return false;
    // The timer may still be set in another loop, so it is removed there first. This must come
    // before the lock below, because KillTimer can take the same mutex.
    KillTimer();
    m_pHost = loop;
    m_pTarget = target;
    m_pMethod = method;
    m_pUser = user;
    m_bRunning = true;
    loopState& s = loopOf(*loop);
    std::lock_guard<std::mutex> lock(s.mutex);
    s.oneShots[this] = nowMs() + milliseconds;
    return true;
}

void chThreadTimer::KillTimer() {
    m_bRunning = false;
    if (!m_pHost) return;
    busRegistry& reg = registry();
    // Taken before the loop's mutex and held to the end: the loop's destructor needs it to leave
    // the list, so a host found there stays valid meanwhile.
    std::lock_guard<std::mutex> regLock(reg.mutex);
    // The host loop may be gone already; then nothing of ours is left in it.
    if (std::find(reg.loops.begin(), reg.loops.end(), m_pHost) == reg.loops.end()) return;
    loopState& s = loopOf(*m_pHost);
    std::lock_guard<std::mutex> lock(s.mutex);
    s.oneShots.erase(this);
    if (s.firingShot == this) s.firingShot = nullptr;
}

bool chThreadTimer::IsTimerRuning() const { return m_bRunning; }

bool chThreadTimer::fire(msgObject& msg) {
    if (!m_bRunning || !m_pTarget || !m_pMethod) return false;
    // Cleared before the call, so that a method which sets the timer again leaves it marked as
    // running. Nothing of the object is read after the call.
    m_bRunning = false;
    (m_pTarget->*m_pMethod)(msg);
    return true;
}
