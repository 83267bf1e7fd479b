#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/msgbus.h"

// One message as a loop of the test received it.
struct seenMessage {
    UINT id = 0;
    WPARAM w = 0;
    LPARAM l = 0;
    std::string extra;  // the extra bytes, as sent
    std::chrono::steady_clock::time_point at;
};

// Another application on the bus, played by the test: records every message it receives
// and answers a send with answer(msg) (lParam when none is given). The platform's own
// messages (timer expiries, closures run on the loop, quit) pass on to the platform.
// Waits are bounded by guardMs, which only matters when a test is failing.
class recordingLoop : public chThreadLocal {
public:
    using answerFn = std::function<LRESULT(const msgObject&)>;
    static constexpr int kGuardMs = 5000;

    explicit recordingLoop(const char* name, answerFn answer = nullptr);

    int OnMessage(msgObject& msg) override;

    std::vector<seenMessage> seen() const;
    std::vector<seenMessage> seen(UINT id) const;
    // Until n messages in all, or one with id, have come.
    bool waitCount(size_t n, int guardMs = kGuardMs);
    bool waitFor(UINT id, int guardMs = kGuardMs);
    // The next message the test has not read yet, waiting for it.
    bool next(seenMessage& out, int guardMs = kGuardMs);

protected:
    void record(const msgObject& msg);

private:
    answerFn m_answer;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<seenMessage> m_vSeen;
    size_t m_nRead = 0;
};
