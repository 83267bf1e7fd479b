/*
 * Value types for time spans, local calendar times and deadlines. chTimeSpan and chTime each hold
 * a plain count of seconds, so sums, differences and comparisons need no calendar; the calendar
 * fields are worked out anew at each getter call. chTimeout stores a fixed end point instead of a
 * duration, so it can be asked repeatedly without being updated.
 */
#pragma once
#include <cstdint>
#include <ctime>
#include <string>

#include "platform/clock.h"

class chTimeSpan {
public:
    chTimeSpan() = default;
    explicit chTimeSpan(int64_t seconds) : m_nSeconds(seconds) {}
    // The cast makes the whole sum 64-bit. 1 day, 2 hours, 3 minutes and 4 seconds give 93784.
    chTimeSpan(int days, int hours, int minutes, int seconds)
        : m_nSeconds(((int64_t(days) * 24 + hours) * 60 + minutes) * 60 + seconds) {}
    int64_t GetTotalSeconds() const { return m_nSeconds; }

private:
    int64_t m_nSeconds = 0;
};

// Local calendar time. Days of the week count 1 Monday ... 7 Sunday.
class chTime {
public:
    chTime() = default;
    explicit chTime(time_t seconds) : m_nTime(seconds) {}
    // dst is passed on as tm_isdst; -1 lets the library decide whether summer time applies.
    chTime(int year, int month, int day, int hour, int minute, int second, int dst = -1);
    static chTime GetCurrentTime();  // from the platform clock

    time_t GetTime() const { return m_nTime; }
    int GetYear() const;
    int GetMonth() const;
    int GetDay() const;
    int GetHour() const;
    int GetMinute() const;
    int GetSecond() const;
    int GetDayOfWeek() const;  // 1..7, Monday first
    std::string Format(const char* fmt) const;

    chTime operator+(const chTimeSpan& s) const { return chTime(m_nTime + s.GetTotalSeconds()); }
    chTime operator-(const chTimeSpan& s) const { return chTime(m_nTime - s.GetTotalSeconds()); }
    chTimeSpan operator-(const chTime& t) const { return chTimeSpan(int64_t(m_nTime) - t.m_nTime); }
    bool operator<(const chTime& t) const { return m_nTime < t.m_nTime; }
    bool operator<=(const chTime& t) const { return m_nTime <= t.m_nTime; }
    bool operator==(const chTime& t) const { return m_nTime == t.m_nTime; }

private:
    struct tm local() const;
    time_t m_nTime = 0;
};

class chTimeout {
public:
    explicit chTimeout(int ms);
    bool IsTimeout() const;
    int RemainingMs() const;

private:
    int64_t m_nDeadline;
};
