#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include "autoPolicy.h"
#include "msgIds.h"
#include "platform/devactions.h"
#include "platform/deviceLib.h"
#include "platform/msgbus.h"
#include "platform/settings.h"
#include "recordingLoop.h"
#include "runReport.h"
#include "testClock.h"
#include "testRoot.h"

namespace {

const char* const kIni = "/config/system/system.ini";

class PolicyTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        // 1700000000 is Tuesday 2023-11-14 22:13:20 UTC (date -u -d @1700000000).
        netSetTrustedTimeOverride(1);
        ASSERT_TRUE(uCSystemShareHelpergetGlobalObject().LaunchLocalThread(loop));
    }
    void TearDown() override {
        onLoop([] {
            policyManger::getInstance().Repeat().LoadSettings(nullptr);
            policyManger::getInstance().Weekly().LoadSettings(nullptr);
            chRegistryMonitor::StopMonitor(&policyManger::getInstance());
        });
        uCSystemShareHelpergetGlobalObject().ShutdownLocalThread(loop);
        netSetTrustedTimeOverride(-1);
    }

    // Policies live on the service thread: run each step there and wait for it.
    void onLoop(std::function<void()> fn) {
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> f = done->get_future();
        ASSERT_TRUE(msgRunOnLoop(&loop, [fn, done] {
            fn();
            done->set_value();
        }));
        f.wait();
    }
    void settle() { onLoop([] {}); }

    // Timers fire after the queue is drained and post to the queue again: three rounds
    // see every consequence of an advance.
    void advance(int64_t ms) {
        clock.advance(ms);
        for (int i = 0; i < 3; ++i) settle();
    }

    // New settings as another process would write them; the policies start over so that a
    // late change notice cannot re-arm them behind the test's back.
    void configure(const std::string& ini) {
        onLoop([] { chRegistryMonitor::StopMonitor(&policyManger::getInstance()); });
        root.write(kIni, ini);
        onLoop([] { policyManger::getInstance().StartPolicies(); });
    }

    testRoot root;
    testClock clock{1700000000};
    // The service thread as far as the policies see it: the start requests posted to it.
    recordingLoop loop{"autoServer"};
    size_t starts() const { return loop.seen(MSG_ZAPR_START).size(); }
    policyManger& manager = policyManger::getInstance();
};

TEST_F(PolicyTest, RepeatPostsEveryPeriodAndZeroMinutesIsOff) {
    configure("[AutoProvision]\nbEnableRepeat = 1\nnRepeatMinutes = 0\n");
    EXPECT_FALSE(manager.Repeat().IsArmed());
    EXPECT_EQ(manager.Repeat().PeriodMs(), 0);

    configure("[AutoProvision]\nbEnableRepeat = 1\nnRepeatMinutes = 5\n");
    EXPECT_EQ(manager.Repeat().PeriodMs(), 300000);
    advance(299000);
    EXPECT_EQ(starts(), 0u);
    advance(1000);
    EXPECT_EQ(starts(), 1u);
    // The run it starts is reported as the schedule's.
    onLoop([] { currentRun().Begin(MSG_ZAPR_START, false); });
    EXPECT_EQ(currentRun().Current().strTrigger, "schedule");
    advance(300000);
    EXPECT_EQ(starts(), 2u);
    // The end of a run restarts the interval from now.
    advance(200000);
    onLoop([this] { manager.ReloadRepeat(); });
    advance(200000);
    EXPECT_EQ(starts(), 2u);
    advance(100000);
    EXPECT_EQ(starts(), 3u);
}

TEST_F(PolicyTest, RepeatLongerThanOneTimerStillFires) {
    configure("[AutoProvision]\nbEnableRepeat = 1\nnRepeatMinutes = 50000\n");  // 3e9 ms
    advance(INT_MAX);
    EXPECT_EQ(starts(), 0u);
    advance(int64_t(50000) * 60000 - INT_MAX - 1000);
    EXPECT_EQ(starts(), 0u);
    advance(1000);
    EXPECT_EQ(starts(), 1u);
}

// A site of 50 phones powered up in the same second: the seed of each is its MAC and the
// clock, as in the daemon; each phone's next run lies inside period +/- 5% and the site is
// spread over that band instead of meeting in one second.
TEST_F(PolicyTest, RepeatJitterSpreadsASiteInsideTheBand) {
    if (devActionsAreReal()) GTEST_SKIP() << "device build: the MAC is the device's own";
    const int64_t period = 60 * 60000, half = period / 20;
    std::vector<int64_t> waits;
    for (int i = 0; i < 50; ++i) {
        char mac[13];
        std::snprintf(mac, sizeof mac, "0200%08x", i + 1);
        root.write("/tmp/.mac", mac);
        std::srand(policySeed());
        configure("[AutoProvision]\nbEnableRepeat = 1\nnRepeatMinutes = 60\nnRepeatJitterPercent = 10\n");
        waits.push_back(manager.Repeat().WaitMs());
    }
    std::map<int64_t, int> perSecond;
    for (int64_t w : waits) {
        EXPECT_GE(w, period - half);
        EXPECT_LE(w, period + half);
        ++perSecond[w / 1000];
    }
    for (const auto& bin : perSecond) EXPECT_LE(bin.second, 3) << "second " << bin.first;
    auto [lo, hi] = std::minmax_element(waits.begin(), waits.end());
    EXPECT_LT(*lo, period - half / 2);
    EXPECT_GT(*hi, period + half / 2);

    // The last phone's timer fires at the drawn time, and the next interval is drawn anew.
    const int64_t wait = manager.Repeat().WaitMs();
    advance(wait - 1);
    EXPECT_EQ(starts(), 0u);
    advance(1);
    EXPECT_EQ(starts(), 1u);
    EXPECT_NE(manager.Repeat().WaitMs(), wait);
    EXPECT_GE(manager.Repeat().WaitMs(), period - half);
    EXPECT_LE(manager.Repeat().WaitMs(), period + half);
}

TEST_F(PolicyTest, RepeatJitterSettingIsClampedAndZeroKeepsExactTimes) {
    const struct {
        const char* line;
        int percent;
    } cases[] = {{"", 0}, {"nRepeatJitterPercent = 0\n", 0}, {"nRepeatJitterPercent = -5\n", 0},
                 {"nRepeatJitterPercent = 80\n", 50}, {"nRepeatJitterPercent = 50\n", 50}};
    const int64_t period = 5 * 60000;
    for (const auto& c : cases) {
        configure(std::string("[AutoProvision]\nbEnableRepeat = 1\nnRepeatMinutes = 5\n") + c.line);
        EXPECT_EQ(manager.Repeat().JitterPercent(), c.percent) << c.line;
        // A band of width 0 is the exact period.
        const int64_t wait = manager.Repeat().WaitMs(), half = period * c.percent / 200;
        EXPECT_GE(wait, period - half) << c.line;
        EXPECT_LE(wait, period + half) << c.line;
    }

    // Without jitter the repeat policy takes no draw: the weekly run time is the one the
    // generator gives when the repeat policy is off.
    const std::string weekly = "bEnableWeekly = 1\nstrWeeklyMask = 0123456\n"
                               "strWeeklyBeginTime = 08:00\nstrWeeklyEndTime = 20:00\n";
    std::srand(7);
    configure("[AutoProvision]\n" + weekly);
    const int alone = manager.Weekly().RunTime();
    std::srand(7);
    configure("[AutoProvision]\nbEnableRepeat = 1\nnRepeatMinutes = 5\nnRepeatJitterPercent = 0\n" + weekly);
    EXPECT_EQ(manager.Weekly().RunTime(), alone);
    advance(period - 1);
    EXPECT_EQ(starts(), 0u);
    advance(1);
    EXPECT_EQ(starts(), 1u);
    EXPECT_EQ(manager.Repeat().WaitMs(), period);
}

TEST(WeeklyText, MasksTimesAndWindows) {
    EXPECT_EQ(weeklyPolicy::maskFromText("135x6"), (1 << 1) | (1 << 3) | (1 << 5));
    EXPECT_EQ(weeklyPolicy::maskFromText("0123456"), 0x7f);
    EXPECT_EQ(weeklyPolicy::maskFromText("7"), 0);
    struct {
        const char* text;
        int seconds;
    } times[] = {{"08:30", 30600}, {"8:5", 28800 + 300}, {"0830", -1}, {"x:10", -1}, {"10:", -1}, {"", -1},
                 // Hours whose seconds overflow, or that do not even fit an int, are no time.
                 {"99999999:00", -1}, {"-99999999:00", -1}, {"9999999999:00", -1}, {"0:99999999999", -1}};
    for (const auto& t : times) EXPECT_EQ(weeklyPolicy::secondsFromText(t.text), t.seconds) << t.text;
    EXPECT_EQ(weeklyPolicy::windowLength(22 * 3600, 2 * 3600), 4 * 3600);
    EXPECT_EQ(weeklyPolicy::windowLength(8 * 3600, 8 * 3600), 86400);
    EXPECT_EQ(weeklyPolicy::windowLength(8 * 3600, 9 * 3600), 3600);
}

TEST_F(PolicyTest, WindowPastMidnightDrawsInsideIt) {
    for (int i = 0; i < 50; ++i) {
        configure("[AutoProvision]\nbEnableWeekly = 1\nstrWeeklyMask = 0123456\n"
                  "strWeeklyBeginTime = 22:00\nstrWeeklyEndTime = 02:00\n");
        int t = manager.Weekly().RunTime();
        EXPECT_TRUE((t >= 22 * 3600 && t < 86400) || (t >= 0 && t < 2 * 3600)) << t;
        EXPECT_TRUE(manager.Weekly().IsArmed());
    }
}

TEST_F(PolicyTest, PassedRunTimeOnTheOnlyDayMovesAWeekAndFires) {
    // Tuesday is digit 2; 08:00-08:01 has already passed today (22:13).
    configure("[AutoProvision]\nbEnableWeekly = 1\nstrWeeklyMask = 2\n"
              "strWeeklyBeginTime = 08:00\nstrWeeklyEndTime = 08:01\n");
    ASSERT_TRUE(manager.Weekly().IsArmed());
    chTime next = manager.Weekly().NextRun();
    EXPECT_EQ(next.Format("%Y-%m-%d %H:%M"), "2023-11-21 08:00");
    EXPECT_EQ(next.GetDayOfWeek(), 2);
    int64_t wait = (next - chTime(1700000000)).GetTotalSeconds();
    advance(wait * 1000 - 1000);
    EXPECT_EQ(starts(), 0u);
    advance(1000);
    EXPECT_EQ(starts(), 1u);
    // And again a week later.
    EXPECT_EQ(manager.Weekly().NextRun().Format("%Y-%m-%d %H:%M"), "2023-11-28 08:00");
}

TEST_F(PolicyTest, SundayIsDigitZero) {
    configure("[AutoProvision]\nbEnableWeekly = 1\nstrWeeklyMask = 0\n"
              "strWeeklyBeginTime = 10:00\nstrWeeklyEndTime = 10:01\n");
    EXPECT_EQ(manager.Weekly().NextRun().Format("%Y-%m-%d %H:%M"), "2023-11-19 10:00");
    EXPECT_EQ(manager.Weekly().NextRun().GetDayOfWeek(), 7);
}

TEST_F(PolicyTest, UntrustedClockSchedulesNothingUntilAskedAgain) {
    netSetTrustedTimeOverride(0);
    configure("[AutoProvision]\nbEnableWeekly = 1\nstrWeeklyMask = 0123456\n"
              "strWeeklyBeginTime = 08:00\nstrWeeklyEndTime = 09:00\n");
    EXPECT_FALSE(manager.Weekly().IsArmed());
    netSetTrustedTimeOverride(1);
    advance(3600 * 1000);
    EXPECT_FALSE(manager.Weekly().IsArmed());
    onLoop([this] { manager.RecomputeWeekly(); });
    EXPECT_TRUE(manager.Weekly().IsArmed());
}

TEST_F(PolicyTest, SectionChangeReloadsThePolicies) {
    configure("[AutoProvision]\nbEnableRepeat = 0\n");
    EXPECT_FALSE(manager.Repeat().IsArmed());
    onLoop([] { kobSetProfileString(kIni, "AutoProvision", "bEnableRepeat", "1"); });
    for (int i = 0; i < 200 && !manager.Repeat().IsArmed(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        settle();
    }
    EXPECT_TRUE(manager.Repeat().IsArmed());
    EXPECT_EQ(manager.Repeat().PeriodMs(), 60 * 60000);
}

}  // namespace
