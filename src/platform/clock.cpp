#include "platform/clock.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

class systemClock : public chClock {
public:
    int64_t monotonicMs() override {
        using namespace std::chrono;
        return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    }
    time_t wallSeconds() override { return ::time(nullptr); }
    void sleepMs(int ms) override {
        if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
};

systemClock g_systemClock;
std::atomic<chClock*> g_pClock{nullptr};

}  // namespace

chClock& platformClock() {
    chClock* clock = g_pClock.load(std::memory_order_acquire);
    return clock ? *clock : g_systemClock;
}

void setPlatformClock(chClock* clock) {
    g_pClock.store(clock, std::memory_order_release);
    msgWakeAllLoops();
}

void kobSleep(int ms) { platformClock().sleepMs(ms); }

uint32_t kobGetTickCount() { return static_cast<uint32_t>(platformClock().monotonicMs()); }
