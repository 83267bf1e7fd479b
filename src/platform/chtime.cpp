/*
 * Converts between calendar fields and seconds through the C library's local time zone, and
 * measures waits against the platform clock. chTime follows the wall clock, while chTimeout uses
 * the monotonic one, so setting the time does not disturb a running wait.
 */
#include "platform/chtime.h"

#include <climits>

chTime::chTime(int year, int month, int day, int hour, int minute, int second, int dst) {
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = dst;
    // mktime carries over fields out of range: 30 February 2024 becomes 1 March.
    m_nTime = ::mktime(&t);
}

chTime chTime::GetCurrentTime() { return chTime(platformClock().wallSeconds()); }

struct tm chTime::local() const {
    struct tm t {};
    time_t seconds = m_nTime;
    // On failure all fields are zero, so the getters give year 1900, month 1 and day 0.
    if (!::localtime_r(&seconds, &t)) t = tm{};
    return t;
}

int chTime::GetYear() const { return local().tm_year + 1900; }
int chTime::GetMonth() const { return local().tm_mon + 1; }
int chTime::GetDay() const { return local().tm_mday; }
int chTime::GetHour() const { return local().tm_hour; }
int chTime::GetMinute() const { return local().tm_min; }
int chTime::GetSecond() const { return local().tm_sec; }

int chTime::GetDayOfWeek() const {
    int wday = local().tm_wday;  // 0 Sunday
    return wday == 0 ? 7 : wday;
}

std::string chTime::Format(const char* fmt) const {
    if (!fmt || !*fmt) return std::string();
    struct tm t = local();
    char buf[256];
    // strftime returns 0 when the text does not fit, which gives an empty string.
    size_t n = ::strftime(buf, sizeof(buf), fmt, &t);
    return std::string(buf, n);
}

chTimeout::chTimeout(int ms)
    : m_nDeadline(ms < 0 ? INT64_MAX : platformClock().monotonicMs() + ms) {}

bool chTimeout::IsTimeout() const { return platformClock().monotonicMs() >= m_nDeadline; }

int chTimeout::RemainingMs() const {
    // INT_MAX stands for no deadline, set by a negative ms.
    if (m_nDeadline == INT64_MAX) return INT_MAX;
    int64_t left = m_nDeadline - platformClock().monotonicMs();
    if (left <= 0) return 0;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}
