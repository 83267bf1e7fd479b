#pragma once
#include <atomic>
#include <cstdint>
#include <ctime>

#include "platform/clock.h"

// A clock that moves only when told to. Installed for its lifetime; sleeps advance it
// instead of waiting, and every advance wakes the message loops so timers fire.
class testClock : public chClock {
public:
    explicit testClock(time_t wallStart = 1700000000);  // 2023-11-14 22:13:20 UTC
    ~testClock() override;
    testClock(const testClock&) = delete;
    testClock& operator=(const testClock&) = delete;

    void advance(int64_t ms);
    void setWall(time_t seconds);

    int64_t monotonicMs() override { return m_nNowMs.load(); }
    time_t wallSeconds() override { return m_nWallStart.load() + static_cast<time_t>(m_nNowMs.load() / 1000); }
    void sleepMs(int ms) override;

private:
    std::atomic<int64_t> m_nNowMs{1000000};
    std::atomic<time_t> m_nWallStart;
};
