#include "platform/clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

// Host builds only: ZAPR_TEST_CLOCK=skip (set by the tests for the daemon and tools they
// start) cuts every sleep to a short pause. The clock itself stays real, so a wait that
// watches it (a child's time limit, a reply) lasts as long as ever, in every thread;
// only waits that count their sleeps end sooner.
bool sleepsSkipped() {
#ifdef ZAPR_HOST_ACTIONS
    static const bool skip = [] {
        const char* env = std::getenv("ZAPR_TEST_CLOCK");
        return env && std::strcmp(env, "skip") == 0;
    }();
    return skip;
#else
    return false;
#endif
}

class systemClock : public chClock {
public:
    int64_t monotonicMs() override {
        using namespace std::chrono;
        return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    }
    time_t wallSeconds() override { return ::time(nullptr); }
    // In slices, so that a stop request ends a long wait within one of them.
    void sleepMs(int ms) override {
        // The pause lets the peers a polling loop waits for move meanwhile.
        const int kSkippedPause = 10;
        if (sleepsSkipped()) ms = std::min(ms, kSkippedPause);
        const int kSlice = 100;
        while (ms > 0 && !platformStopRequested()) {
            int step = ms < kSlice ? ms : kSlice;
            std::this_thread::sleep_for(std::chrono::milliseconds(step));
            ms -= step;
        }
    }
};

systemClock g_systemClock;
std::atomic<chClock*> g_pClock{nullptr};
std::atomic<bool> g_bStopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

}  // namespace

chClock& platformClock() {
    chClock* clock = g_pClock.load(std::memory_order_acquire);
    return clock ? *clock : g_systemClock;
}

void setPlatformClock(chClock* clock) {
    g_pClock.store(clock, std::memory_order_release);
    msgWakeAllLoops();
}

void platformRequestStop() { g_bStopRequested.store(true); }

bool platformStopRequested() { return g_bStopRequested.load(); }

void kobSleep(int ms) { platformClock().sleepMs(ms); }

uint32_t kobGetTickCount() { return static_cast<uint32_t>(platformClock().monotonicMs()); }
