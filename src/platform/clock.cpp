#include "platform/clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

// Host builds only: ZAPR_TEST_CLOCK=skip (set by the tests for the daemon and tools they
// start) makes a sleep move this clock on by its length after a short real pause, so
// waits of seconds cost the tests nothing while every reading stays consistent with them.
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
        return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count() + m_nSkippedMs.load();
    }
    time_t wallSeconds() override { return ::time(nullptr) + static_cast<time_t>(m_nSkippedMs.load() / 1000); }
    // In slices, so that a stop request ends a long wait within one of them.
    void sleepMs(int ms) override {
        if (sleepsSkipped()) return skipMs(ms);
        const int kSlice = 100;
        while (ms > 0 && !platformStopRequested()) {
            int step = ms < kSlice ? ms : kSlice;
            std::this_thread::sleep_for(std::chrono::milliseconds(step));
            ms -= step;
        }
    }

private:
    // The pause lets the peers a polling loop waits for move meanwhile.
    void skipMs(int ms) {
        if (ms <= 0 || platformStopRequested()) return;
        const int kPause = 10;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, kPause)));
        if (ms > kPause) m_nSkippedMs.fetch_add(ms - kPause);
        msgWakeAllLoops();
    }

    std::atomic<int64_t> m_nSkippedMs{0};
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
