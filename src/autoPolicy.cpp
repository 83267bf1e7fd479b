/*
 * Starts configuration runs by the clock: one policy repeats at an interval, the other fires at a
 * drawn time on chosen weekdays. Both read the same settings section, arm a timer and, when it
 * expires, post MSG_ZAPR_START to the thread hosting that timer, so the run is taken from the
 * thread's queue and not made inside the timer handler. The manager loads both policies at start
 * and again when the section changes. Their draws share one std::rand sequence, and the repeat
 * policy is loaded first.
 */
#include "autoPolicy.h"

#include <climits>
#include <cmath>
#include <cstdlib>

#include "log.h"
#include "msgIds.h"
#include "phoneFiles.h"
#include "runReport.h"
#include "platform/clock.h"
#include "platform/deviceLib.h"
#include "sysutil.h"

namespace {

constexpr int kDay = 86400;
constexpr long long kTimeLimit = INT_MAX / 4;

regHandle sectionHandle() { return sysRegOpen(kSystemIni, kAutopSection); }

void postStart(chThreadTimer& timer) {
    chThreadLocal* owner = timer.hostThread();
    if (!owner) return;
    currentRun().ExpectSchedule();
    owner->PostThreadMsg(MSG_ZAPR_START, 0, 0);
}

// A draw in [0, 1] from the generator that policySeed seeded.
double drawFraction() { return std::rand() / 2147483647.0; }

// Takes the whole text as one decimal number, or fails and leaves out untouched: "08" gives 8,
// while "8x" and an empty text are refused.
bool readInt(const std::string& text, int& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '\0' || v < INT_MIN || v > INT_MAX) return false;
    out = static_cast<int>(v);
    return true;
}

}  // namespace

// The time alone would give every phone of a site that powers up in the same second the
// same weekly run time and the same repeat jitter; the MAC spreads them.
unsigned policySeed() {
    // FNV-1a over the MAC text. Without a text the hash keeps its start value, and the clock alone
    // varies the seed.
    uint32_t hash = 2166136261u;
    for (const char* p = netGetMACText(0, 0); p && *p; ++p) hash = (hash ^ static_cast<unsigned char>(*p)) * 16777619u;
    return static_cast<unsigned>(platformClock().wallSeconds()) ^ hash;
}

// One timer holds an int of milliseconds, about 24.8 days. A period of 50000 minutes is 3000000000
// ms: 2147483647 are armed now and 852516353 stay in m_nRemainingMs for OnTimerExpired.
void repeatPolicy::Arm(int64_t ms) {
    int64_t now = ms > INT_MAX ? INT_MAX : ms;
    m_nRemainingMs = ms - now;
    m_timer.SetTimer(static_cast<int>(now), nullptr, this, asMsgMethod(&repeatPolicy::OnTimerExpired));
}

void repeatPolicy::LoadSettings(regHandle h) {
    // Stopped and zeroed before the settings are read, so that each early return below leaves the
    // policy off.
    m_timer.KillTimer();
    m_nPeriodMs = 0;
    m_nWaitMs = 0;
    m_nJitterPercent = 0;
    if (!sysRegGetInt(h, "bEnableRepeat", 0)) return;
    int minutes = sysRegGetInt(h, "nRepeatMinutes", 60);
    if (minutes <= 0) return;
    int percent = sysRegGetInt(h, "nRepeatJitterPercent", 0);
    m_nJitterPercent = percent < 0 ? 0 : (percent > kMaxJitterPercent ? kMaxJitterPercent : percent);
    // Widened before multiplying: from 35792 minutes on, the product no longer fits an int.
    m_nPeriodMs = int64_t(minutes) * 60000;
    ArmInterval();
    ZLOG(LOG_LEVEL_INFO, "Set repeatPolicy timer [%dm]\n", minutes);
}

// Without jitter no draw is taken, so the weekly draw sees the generator as before.
void repeatPolicy::ArmInterval() {
    m_nWaitMs = m_nPeriodMs;
    if (m_nJitterPercent > 0) {
        // Half the jitter band: 60 minutes at 20 percent give 360000 ms either way. A draw of 0.25
        // then shortens the wait by 180000 ms, to 3420000.
        const int64_t half = m_nPeriodMs * m_nJitterPercent / 200;
        m_nWaitMs += std::llround((2 * drawFraction() - 1) * static_cast<double>(half));
        ZLOG(LOG_LEVEL_INFO, "Next repeat run in %lld ms [jitter %d%%]\n", static_cast<long long>(m_nWaitMs),
             m_nJitterPercent);
    }
    Arm(m_nWaitMs);
}

int repeatPolicy::OnTimerExpired(msgObject&) {
    // A piece of a long interval has ended, not the interval itself: arm the rest and start no
    // run.
    if (m_nRemainingMs > 0) {
        Arm(m_nRemainingMs);
        return 1;
    }
    postStart(m_timer);
    ArmInterval();
    return 1;
}

int weeklyPolicy::maskFromText(const std::string& text) {
    int mask = 0;
    for (char c : text) {
        // The first character outside 0 to 6 ends the list: "135" gives 2 + 8 + 32 = 42, but "1,3"
        // gives only day 1.
        if (c < '0' || c > '6') break;
        mask |= 1 << (c - '0');
    }
    return mask;
}

int weeklyPolicy::secondsFromText(const std::string& text) {
    size_t colon = text.find(':');
    if (colon == std::string::npos) return -1;
    int hour = 0, minute = 0;
    if (!readInt(text.substr(0, colon), hour) || !readInt(text.substr(colon + 1), minute)) return -1;
    // Beyond this the window arithmetic would overflow; such a time is no time.
    const long long seconds = static_cast<long long>(hour) * 3600 + static_cast<long long>(minute) * 60;
    if (seconds < -kTimeLimit || seconds > kTimeLimit) return -1;
    return static_cast<int>(seconds);
}

// An end at or before the begin lies on the next day: 22:00 to 02:00 is 86400 - 79200 + 7200 =
// 14400 seconds, and equal times span a full day.
int weeklyPolicy::windowLength(int begin, int end) { return end > begin ? end - begin : kDay - begin + end; }

void weeklyPolicy::LoadSettings(regHandle h) {
    m_nMask = 0;
    m_timer.KillTimer();
    if (sysRegGetInt(h, "bEnableWeekly", 0)) {
        m_nMask = maskFromText(sysRegGetString(h, "strWeeklyMask", ""));
        int begin = secondsFromText(sysRegGetString(h, "strWeeklyBeginTime", ""));
        int end = secondsFromText(sysRegGetString(h, "strWeeklyEndTime", ""));
        int window = windowLength(begin, end);
        // Every load draws a new time. A draw of 0.75 in the window 22:00 to 02:00 gives 79200 +
        // 10800 = 90000, which the modulo folds to 3600, 01:00.
        int offset = begin + static_cast<int>(drawFraction() * window);
        m_nRunTime = offset % kDay;
    }
    ScheduleNext();
}

int weeklyPolicy::ScheduleNext() {
    if (m_nMask == 0) return 0;
    if (!netIsTrustedLocalTime()) {
        ZLOG(LOG_LEVEL_INFO, "Skip Weekly AutoPrivision for untrust local time.\n");
        return 0;
    }
    chTime now(netGetLocalTime());
    chTime midnight(now.GetYear(), now.GetMonth(), now.GetDay(), 0, 0, 0, -1);
    // Eight days, not seven: when today's time has passed and today's weekday is the only one
    // chosen, the match is day 7.
    for (int day = 0; day < 8; ++day) {
        // Calendar days, so a DST change in between keeps the wall-clock run time.
        chTime date(midnight.GetYear(), midnight.GetMonth(), midnight.GetDay() + day, 0, 0, 0, -1);
        chTime candidate = date + chTimeSpan(m_nRunTime);
        int d = candidate.GetDayOfWeek();
        // Day number 7 shares bit 0 with the '0' of the mask text; the others use the bit of their
        // own number.
        int bit = d == 7 ? 1 : 1 << d;
        if (!(m_nMask & bit) || (candidate - now).GetTotalSeconds() < 1) continue;
        m_timeNext = candidate;
        // At most eight days, 691200000 ms, so this delay fits one timer without being split.
        m_timer.SetTimer(static_cast<int>((candidate - now).GetTotalSeconds() * 1000), nullptr, this,
                         asMsgMethod(&weeklyPolicy::OnTimerExpired));
        ZLOG(LOG_LEVEL_WARNING, "Weekly Zapro will active at : %s\n", candidate.Format("%Y-%m-%d %H:%M:%S").c_str());
        return 1;
    }
    return 0;
}

int weeklyPolicy::OnTimerExpired(msgObject&) {
    postStart(m_timer);
    ScheduleNext();
    return 1;
}

policyManger& policyManger::getInstance() {
    static policyManger instance;
    return instance;
}

void policyManger::StartPolicies() {
    // Watching begins before the first load, so a change made between the two steps still brings a
    // reload.
    chRegistryMonitor::MonitorSection(kSystemIni, kAutopSection, this, asMsgMethod(&policyManger::OnSectionChanged));
    regHandle h = sectionHandle();
    m_repeat.LoadSettings(h);
    m_weekly.LoadSettings(h);
}

int policyManger::OnSectionChanged(msgObject& msg) {
    regHandle h = reinterpret_cast<regHandle>(msg.lParam);
    if (!h) h = sectionHandle();
    m_repeat.LoadSettings(h);
    m_weekly.LoadSettings(h);
    return 1;
}

void policyManger::ReloadRepeat() { m_repeat.LoadSettings(sectionHandle()); }

// Keeps the drawn time of day and looks for its next date again, where a full load would draw a
// new time.
void policyManger::RecomputeWeekly() { m_weekly.ScheduleNext(); }
