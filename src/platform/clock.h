#pragma once
#include <cstdint>
#include <ctime>

// Time and sleeps behind one seam, so tests can drive the service with a test clock
// and never sleep for real. Message loops take their timer deadlines from it too.
class chClock {
public:
    virtual ~chClock() = default;
    virtual int64_t monotonicMs() = 0;   // running milliseconds
    virtual time_t wallSeconds() = 0;    // seconds since the epoch
    virtual void sleepMs(int ms) = 0;
};

chClock& platformClock();
// nullptr restores the system clock. Installing a clock wakes every loop so it
// recomputes its timer deadlines.
void setPlatformClock(chClock* clock);
// Wakes every message loop of the process (a test clock calls this after advancing).
void msgWakeAllLoops();

// The process was told to stop (SIGTERM, SIGINT): long waits and transfers end early so
// the service can leave its loop. Safe to call from a signal handler.
void platformRequestStop();
bool platformStopRequested();

void kobSleep(int ms);
uint32_t kobGetTickCount();
