/*
 * Routes thread-timer expiries to methods through a list keyed by an address used as a number.
 * StartTimer adds an entry and sets the timer, OnTimerMessage finds the entry by the key in wParam
 * and calls its method, and StopTimer and the destructor kill timer and entry together. A key has
 * at most one entry.
 */
#include "autoTimer.h"

autoTimerInc::~autoTimerInc() {
    for (const timerEntry& e : m_listTimers) timerKillThreadTimer(e.key);
    m_listTimers.clear();
}

int autoTimerInc::StartTimer(const void* key, int periodMs, chMsgProcesser* target, msgMethod method) {
    // Refusing null here lets OnTimerMessage call through an entry without checking it.
    if (!key || !target || !method) return 0;
    uintptr_t k = reinterpret_cast<uintptr_t>(key);
    // An existing registration keeps its target and method; only the period changes.
    if (!FindTimer(key)) m_listTimers.push_back(timerEntry{k, target, method});
    timerSetThreadTimer(k, periodMs);
    return 1;
}

const timerEntry* autoTimerInc::FindTimer(const void* key) const {
    uintptr_t k = reinterpret_cast<uintptr_t>(key);
    for (const timerEntry& e : m_listTimers)
        if (e.key == k) return &e;
    return nullptr;
}

int autoTimerInc::StopTimer(const void* key) {
    if (!key) return 0;
    uintptr_t k = reinterpret_cast<uintptr_t>(key);
    for (auto it = m_listTimers.begin(); it != m_listTimers.end(); ++it) {
        if (it->key != k) continue;
        timerKillThreadTimer(k);
        m_listTimers.erase(it);
        return 1;
    }
    return 0;
}

int autoTimerInc::OnTimerMessage(msgObject& msg) {
    for (const timerEntry& e : m_listTimers) {
        if (e.key != static_cast<uintptr_t>(msg.wParam)) continue;
        // Copy first: the method may stop its own timer and free the entry.
        timerEntry call = e;
        return (call.target->*call.method)(msg);
    }
    // An expiry whose entry is gone, such as one still queued when StopTimer ran, ends here with
    // 0.
    return 0;
}
