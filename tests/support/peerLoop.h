/*
 * Keeps a copy of each message that reaches the loop and hands the copies back by message id.
 * OnMessage stores under the mutex, then answers a synchronous sender; seen filters under the same
 * mutex, so a test may read while messages still arrive.
 */
#pragma once
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/msgbus.h"

// Another application on the bus as a loop of the test's own process: keeps what it
// receives and answers synchronous messages through a function.
class peerLoop : public chThreadLocal {
public:
    struct seenMessage {
        UINT id;
        long w;
        long l;
        std::string payload;
    };
    using answerFn = std::function<LRESULT(const msgObject&)>;

    peerLoop(const char* name, answerFn answer) : chThreadLocal(name), m_answer(std::move(answer)) {}

    int OnMessage(msgObject& msg) override {
        const char* data = static_cast<const char*>(msg.GetExtraData());
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_vSeen.push_back({msg.message, static_cast<long>(msg.wParam), msg.lParam,
                               data ? std::string(data, static_cast<size_t>(msg.GetExtraSize())) : std::string()});
        }
        // The message is recorded before the reply, so a sender that has its answer finds it in
        // seen. With no answer function the reply is 0.
        if (msg.IsSync()) msg.ReplyMessage(m_answer ? m_answer(msg) : 0);
        return 1;
    }
    std::vector<seenMessage> seen(UINT id) {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<seenMessage> out;
        for (const seenMessage& m : m_vSeen)
            if (m.id == id) out.push_back(m);
        return out;
    }

private:
    answerFn m_answer;
    std::mutex m_mutex;
    std::vector<seenMessage> m_vSeen;
};
