#pragma once
// The message bus's own shared parts: a loop's state and the few calls its files make
// into each other. Only the bus's files (src/platform/msg*.cpp) include this; everything
// else uses platform/msgbus.h.
#ifndef MSGBUS_INTERNAL
#error "msgbusInternal.h is private to the message bus; include platform/msgbus.h"
#endif

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/msgbus.h"
#include "platform/uniqueFd.h"

namespace ns_msgbus {

// One entry of a loop's queue: a message, or a closure to run on the loop.
struct pendingItem {
    msgObject msg;
    std::function<void()> fn;
};

struct threadTimer {
    int64_t periodMs;
    int64_t deadline;
};

struct loopState {
    std::mutex mutex;  // guards queue, timers, oneShots, firingShot
    std::deque<pendingItem> queue;
    std::map<uintptr_t, threadTimer> timers;
    std::map<chThreadTimer*, int64_t> oneShots;
    chThreadTimer* firingShot = nullptr;

    uniqueFd wake;
    uniqueFd socket;
    uniqueFd sigRead;
    uniqueFd sigWrite;
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    std::vector<unsigned char> buffer;
    // Malformed datagrams are logged a few per minute, the rest counted: any local sender
    // could otherwise flood the system log.
    int64_t dropWindowStartMs = 0;
    unsigned dropsLogged = 0;
    unsigned dropsUnlogged = 0;

    std::atomic<bool> exitRequested{false};
    std::atomic<int> exitCode{0};
    std::atomic<std::thread::id> ownerThread{};
    std::thread thread;

    void signalWake() {
        uint64_t one = 1;
        ssize_t ignored = ::write(wake.get(), &one, sizeof(one));
        (void)ignored;
    }
    void push(pendingItem item) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            queue.push_back(std::move(item));
        }
        signalWake();
    }
};

using replyPtr = std::unique_ptr<replyChannel, replyChannelFree>;

struct busAccess {
    static loopState& loop(chThreadLocal& l) { return *l.m_pLoop; }
    static std::vector<unsigned char>& extra(msgObject& m) { return m.m_vExtra; }
    static const std::vector<unsigned char>& extra(const msgObject& m) { return m.m_vExtra; }
    static replyPtr& reply(msgObject& m) { return m.m_pReply; }
    static const replyPtr& reply(const msgObject& m) { return m.m_pReply; }
};

inline loopState& loopOf(chThreadLocal& loop) { return busAccess::loop(loop); }

// Timer deadlines follow the platform clock, so a test clock drives them.
inline int64_t nowMs() { return platformClock().monotonicMs(); }

// msgLoop.cpp: runs one queued item on its loop: OnMessage, else TryThreadMessage.
void handleItem(chThreadLocal& loop, pendingItem& item);

// msgTimers.cpp: the nearest timer deadline (INT64_MAX: none); the caller holds s.mutex.
int64_t nearestTimerDeadline(const loopState& s);
void fireThreadTimers(chThreadLocal& loop, int64_t now);
void fireOneShots(chThreadLocal& loop, int64_t now);

// msgSignals.cpp: a stop signal arrived on the loop's pipe: drain it and end the loop.
void stopOnSignal(chThreadLocal& loop);
// The loop goes away: when its pipe receives the stop signals, restore their defaults.
void releaseStopSignals(loopState& s);

}  // namespace ns_msgbus
