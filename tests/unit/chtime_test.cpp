/*
 * Checks calendar fields in local time, arithmetic in elapsed seconds, and timeouts against the
 * platform clock. The fixture starts each test in UTC and puts the process's TZ back afterwards; a
 * test that needs another zone selects it before building times from fields, since the conversion
 * depends on it. Time moves by advancing a testClock, so no test really waits.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>

#include "platform/chtime.h"
#include "testClock.h"

namespace {

// Local time is the process's TZ; each test names its own zone.
class chTimeTest : public ::testing::Test {
protected:
    // tzset makes the C library take up the new value; localtime_r need not reread TZ by itself.
    // Both affect the whole process.
    void useZone(const char* tz) {
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    void SetUp() override {
        const char* old = std::getenv("TZ");
        m_bHadZone = old != nullptr;
        // Copied before useZone runs, because setenv may invalidate the pointer that getenv
        // returned.
        if (old) m_strZone = old;
        useZone("UTC0");
    }
    void TearDown() override {
        if (m_bHadZone) ::setenv("TZ", m_strZone.c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

private:
    // Kept apart from the string because an unset TZ and an empty one select different zones.
    bool m_bHadZone = false;
    std::string m_strZone;
};

TEST_F(chTimeTest, DayOfWeekCountsFromMonday) {
    // Weekdays run from 1 for Monday to 7 for Sunday, unlike tm_wday, where Sunday is 0.
    struct dayCase {
        int year, month, day, weekday;
    } cases[] = {
        {2024, 1, 1, 1},   {2024, 2, 27, 2}, {2024, 2, 28, 3}, {2024, 2, 29, 4},
        {2024, 3, 1, 5},   {2024, 3, 2, 6},  {2023, 12, 31, 7}, {2000, 1, 1, 6},
        {1970, 1, 1, 4},   {2038, 1, 19, 2},
    };
    for (const dayCase& c : cases) {
        chTime t(c.year, c.month, c.day, 12, 0, 0);
        EXPECT_EQ(c.weekday, t.GetDayOfWeek()) << c.year << "-" << c.month << "-" << c.day;
        EXPECT_EQ(c.year, t.GetYear());
        EXPECT_EQ(c.month, t.GetMonth());
        EXPECT_EQ(c.day, t.GetDay());
    }
}

TEST_F(chTimeTest, FieldsArithmeticAndFormat) {
    chTime t(2024, 2, 28, 23, 30, 15);
    EXPECT_EQ(1709163015, t.GetTime());  // date -u -d '2024-02-28 23:30:15' +%s
    EXPECT_EQ("2024-02-28 23:30:15", t.Format("%Y-%m-%d %H:%M:%S"));
    EXPECT_EQ("", t.Format(""));

    chTime later = t + chTimeSpan(0, 1, 0, 0);  // into the leap day
    EXPECT_EQ(29, later.GetDay());
    EXPECT_EQ(0, later.GetHour());
    EXPECT_EQ(30, later.GetMinute());
    EXPECT_EQ(15, later.GetSecond());
    EXPECT_EQ(3600, (later - t).GetTotalSeconds());
    EXPECT_EQ(-3600, (t - later).GetTotalSeconds());
    EXPECT_EQ(t, later - chTimeSpan(3600));
    EXPECT_TRUE(t < later);
    EXPECT_TRUE(t <= t);
    // Days, hours, minutes, seconds: 86400 + 7200 + 180 + 4.
    EXPECT_EQ(93784, chTimeSpan(1, 2, 3, 4).GetTotalSeconds());

    // Out-of-range fields roll over as mktime does.
    EXPECT_EQ(chTime(2024, 1, 1, 0, 0, 0), chTime(2023, 13, 1, 0, 0, 0));
    EXPECT_EQ(chTime(2024, 3, 1, 0, 0, 0), chTime(2024, 2, 30, 0, 0, 0));
}

TEST_F(chTimeTest, LocalZoneAndDaylightSaving) {
    // POSIX signs are reversed: CET-1 is one hour ahead of UTC. Summer time runs from the last
    // Sunday of March to the last Sunday of October.
    useZone("CET-1CEST,M3.5.0,M10.5.0/3");
    chTime summer(2024, 7, 1, 12, 0, 0);
    EXPECT_EQ(1719828000, summer.GetTime());  // 10:00 UTC: date -u -d '2024-07-01 10:00' +%s
    EXPECT_EQ(12, summer.GetHour());
    chTime winter(2024, 1, 15, 12, 0, 0);
    EXPECT_EQ(1705316400, winter.GetTime());  // 11:00 UTC: date -u -d '2024-01-15 11:00' +%s

    // A span is elapsed seconds: one day across the spring change lands an hour later on the clock.
    chTime before(2024, 3, 30, 12, 0, 0);
    chTime after = before + chTimeSpan(1, 0, 0, 0);
    EXPECT_EQ(31, after.GetDay());
    EXPECT_EQ(13, after.GetHour());
    EXPECT_EQ(7, after.GetDayOfWeek());
}

TEST_F(chTimeTest, CurrentTimeAndTimeoutsFollowThePlatformClock) {
    testClock clock(1700000000);
    EXPECT_EQ(1700000000, chTime::GetCurrentTime().GetTime());
    chTimeout timeout(100);
    chTimeout never(-1);
    EXPECT_FALSE(timeout.IsTimeout());
    EXPECT_EQ(100, timeout.RemainingMs());
    clock.advance(60060);
    EXPECT_EQ(1700000060, chTime::GetCurrentTime().GetTime());
    EXPECT_TRUE(timeout.IsTimeout());
    // Clamped at zero, although the deadline passed 59960 ms ago.
    EXPECT_EQ(0, timeout.RemainingMs());
    EXPECT_FALSE(never.IsTimeout());
    // A negative timeout does not expire and reports the largest int as its remaining time.
    EXPECT_EQ(INT_MAX, never.RemainingMs());

    chTimeout fresh(100);
    clock.advance(99);
    EXPECT_FALSE(fresh.IsTimeout());
    EXPECT_EQ(1, fresh.RemainingMs());
    // Brings the total to exactly 100 ms, which already counts as expired.
    kobSleep(1);  // the test clock's sleep is an advance
    EXPECT_TRUE(fresh.IsTimeout());
}

}  // namespace
