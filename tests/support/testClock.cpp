/*
 * Keeps one monotonic millisecond count that advance() and sleepMs() push forward, and derives
 * wall time from it.
 */
#include "testClock.h"

// The count starts at 1000000 ms, so taking off 1000 s makes wallSeconds() begin at wallStart.
testClock::testClock(time_t wallStart) : m_nWallStart(wallStart - 1000) { setPlatformClock(this); }

testClock::~testClock() { setPlatformClock(nullptr); }

void testClock::advance(int64_t ms) {
    if (ms > 0) m_nNowMs += ms;
    msgWakeAllLoops();
}

void testClock::setWall(time_t seconds) { m_nWallStart = seconds - static_cast<time_t>(m_nNowMs.load() / 1000); }

void testClock::sleepMs(int ms) { advance(ms); }
