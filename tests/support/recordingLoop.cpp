/*
 * Stores each message the test should see with its arrival time, then answers a synchronous
 * sender. The loop adds to one growing list under the mutex and wakes the waiters; the wait
 * methods test that list, so a message that came before the call counts too. next alone keeps a
 * read position, which the others neither use nor move.
 */
#include "recordingLoop.h"

recordingLoop::recordingLoop(const char* name, answerFn answer) : chThreadLocal(name), m_answer(std::move(answer)) {}

int recordingLoop::OnMessage(msgObject& msg) {
    if (msg.message == MSG_TIMER || msg.message == MSG_INTERNAL_CALL || msg.message == MSG_QUIT) return 0;
    record(msg);
    // Recording comes first, so a sender that has its reply can rely on the message being in
    // seen().
    if (msg.IsSync()) msg.ReplyMessage(m_answer ? m_answer(msg) : msg.lParam);
    return 1;
}

void recordingLoop::record(const msgObject& msg) {
    seenMessage seen{msg.message, msg.wParam, msg.lParam, std::string(), std::chrono::steady_clock::now()};
    const char* extra = static_cast<const char*>(msg.GetExtraData());
    if (extra && msg.GetExtraSize() > 0) seen.extra.assign(extra, static_cast<size_t>(msg.GetExtraSize()));
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vSeen.push_back(std::move(seen));
    }
    m_cv.notify_all();
}

std::vector<seenMessage> recordingLoop::seen() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vSeen;
}

std::vector<seenMessage> recordingLoop::seen(UINT id) const {
    std::vector<seenMessage> out;
    // The loop runs over a copy, so its elements can be moved out and the lock is not held.
    for (seenMessage& m : seen())
        if (m.id == id) out.push_back(std::move(m));
    return out;
}

bool recordingLoop::waitCount(size_t n, int guardMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::milliseconds(guardMs), [&] { return m_vSeen.size() >= n; });
}

bool recordingLoop::waitFor(UINT id, int guardMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::milliseconds(guardMs), [&] {
        for (const seenMessage& m : m_vSeen)
            if (m.id == id) return true;
        return false;
    });
}

bool recordingLoop::next(seenMessage& out, int guardMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_cv.wait_for(lock, std::chrono::milliseconds(guardMs), [&] { return m_nRead < m_vSeen.size(); }))
        return false;
    out = m_vSeen[m_nRead++];
    return true;
}
