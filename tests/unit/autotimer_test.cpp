/*
 * Checks a loop object's timer table: starting a key twice, starts with an argument missing, and
 * stops and expiries for keys the table does not hold. The fixture runs timedLoop on its own
 * thread; onLoop() carries each table call there and waits for its result, while advance() moves
 * the test clock and lets the loop catch up before counters are read.
 */
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>

#include "autoTimer.h"
#include "platform/msgbus.h"
#include "testClock.h"
#include "testRoot.h"

namespace {

// A loop object with the timer table as its second base, as the service has.
class timedLoop : public chThreadLocal, public autoTimerInc {
public:
    timedLoop() : chThreadLocal("timedLoop") {}
    // The timer table gets each MSG_TIMER first; a zero from it means no entry took the message,
    // which is then counted as unhandled.
    int OnMessage(msgObject& msg) override {
        if (msg.message == MSG_TIMER && OnTimerMessage(msg)) return 1;
        if (msg.message == MSG_TIMER) ++unhandledTimers;
        return 0;
    }
    int OnFirst(msgObject&) { return ++first; }
    int OnSecond(msgObject&) { return ++second; }
    // Removes its own key while the table is still calling it.
    int OnceOnly(msgObject&) {
        ++once;
        StopTimer(&keyOnce);
        return 1;
    }
    int first = 0, second = 0, once = 0, unhandledTimers = 0;
    chThreadTimer keyA, keyOnce;
};

class AutoTimerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(uCSystemShareHelpergetGlobalObject().LaunchLocalThread(loop)); }
    void TearDown() override { uCSystemShareHelpergetGlobalObject().ShutdownLocalThread(loop); }

    // Timer tables are used on their own loop's thread only.
    template <class F>
    auto onLoop(F fn) -> decltype(fn()) {
        // A packaged_task cannot be copied, so the lambda shares ownership of it, and the future
        // brings the result back to the test thread.
        auto task = std::make_shared<std::packaged_task<decltype(fn())()>>(fn);
        auto result = task->get_future();
        msgRunOnLoop(&loop, [task] { (*task)(); });
        return result.get();
    }
    void advance(int ms) {
        clock.advance(ms);
        // Advancing the clock only wakes the loop. Each empty call returns once the loop's thread
        // has run it, which gives due timers turns to be handled before the test goes on.
        for (int i = 0; i < 3; ++i) onLoop([] { return 0; });
    }

    // Members are destroyed in reverse order, so the loop goes before the clock and the root it
    // runs under.
    testRoot root;
    testClock clock;
    timedLoop loop;
};

TEST_F(AutoTimerTest, SecondStartKeepsTheMethodAndTakesThePeriod) {
    EXPECT_EQ(onLoop([&] { return loop.StartTimer(&loop.keyA, 100, &loop, asMsgMethod(&timedLoop::OnFirst)); }), 1);
    // The key is already running: the call still returns 1, but only the period is taken over.
    EXPECT_EQ(onLoop([&] { return loop.StartTimer(&loop.keyA, 300, &loop, asMsgMethod(&timedLoop::OnSecond)); }), 1);
    advance(100);
    // The original 100 ms period would have fired by now.
    EXPECT_EQ(loop.first, 0);
    // 100 + 200 reaches the new period of 300 ms.
    advance(200);
    EXPECT_EQ(loop.first, 1);  // the first method, every 300 ms
    advance(300);
    EXPECT_EQ(loop.first, 2);
    EXPECT_EQ(loop.second, 0);
}

TEST_F(AutoTimerTest, StartNeedsKeyTargetAndMethod) {
    EXPECT_EQ(onLoop([&] { return loop.StartTimer(nullptr, 100, &loop, asMsgMethod(&timedLoop::OnFirst)); }), 0);
    EXPECT_EQ(onLoop([&] { return loop.StartTimer(&loop.keyA, 100, nullptr, asMsgMethod(&timedLoop::OnFirst)); }), 0);
    EXPECT_EQ(onLoop([&] { return loop.StartTimer(&loop.keyA, 100, &loop, nullptr); }), 0);
    // None of the refused starts may leave an entry behind.
    EXPECT_EQ(onLoop([&] { return loop.FindTimer(&loop.keyA) != nullptr; }), false);
}

TEST_F(AutoTimerTest, StopAndAStaleExpiry) {
    EXPECT_EQ(onLoop([&] { return loop.StopTimer(&loop.keyA); }), 0);
    EXPECT_EQ(onLoop([&] { return loop.StopTimer(nullptr); }), 0);
    onLoop([&] { return loop.StartTimer(&loop.keyOnce, 50, &loop, asMsgMethod(&timedLoop::OnceOnly)); });
    advance(50);
    // A second period passes; a timer still running would raise the count to 2.
    advance(50);
    EXPECT_EQ(loop.once, 1);  // the method stopped its own key
    // An expiry for a key that is gone is left to the platform.
    msgObject stale(MSG_TIMER, reinterpret_cast<WPARAM>(&loop.keyOnce), 0);
    EXPECT_EQ(onLoop([&] { return loop.OnTimerMessage(stale); }), 0);
}

}  // namespace
