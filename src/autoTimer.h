#pragma once
#include <cstdint>
#include <list>

#include "platform/msgbus.h"

// Turns a thread-timer expiry (its key) back into a call of a chosen method.
struct timerEntry {
    uintptr_t key;
    chMsgProcesser* target;
    msgMethod method;
};

class autoTimerInc {
public:
    autoTimerInc() = default;
    virtual ~autoTimerInc();
    autoTimerInc(const autoTimerInc&) = delete;
    autoTimerInc& operator=(const autoTimerInc&) = delete;

    virtual int OnTimerMessage(msgObject& msg);

    int StartTimer(const void* key, int periodMs, chMsgProcesser* target, msgMethod method);
    const timerEntry* FindTimer(const void* key) const;
    int StopTimer(const void* key);

private:
    std::list<timerEntry> m_listTimers;
};
