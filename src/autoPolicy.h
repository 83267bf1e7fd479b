#pragma once
#include <cstdint>
#include <string>

#include "platform/chtime.h"
#include "platform/msgbus.h"
#include "platform/settings.h"

// The seed of the process's random generator: the clock and the phone's MAC.
unsigned policySeed();

// A run every N minutes; the interval restarts at the end of every run. With a jitter of
// p percent each interval is drawn anew within period +/- p/2 percent, so that phones that
// powered up together drift apart instead of meeting at the server for ever.
class repeatPolicy : public chMsgProcesser {
public:
    static constexpr int kMaxJitterPercent = 50;

    void LoadSettings(regHandle h);
    int OnTimerExpired(msgObject& msg);
    int64_t PeriodMs() const { return m_nPeriodMs; }
    int64_t WaitMs() const { return m_nWaitMs; }  // the current interval, jitter included
    int JitterPercent() const { return m_nJitterPercent; }
    bool IsArmed() const { return m_timer.IsTimerRuning(); }

private:
    void ArmInterval();
    void Arm(int64_t ms);
    chThreadTimer m_timer;
    int64_t m_nPeriodMs = 0;
    int64_t m_nWaitMs = 0;
    int64_t m_nRemainingMs = 0;  // periods longer than one timer can hold run in pieces
    int m_nJitterPercent = 0;
};

// Once a day on chosen weekdays, at a time drawn once inside a daily window.
class weeklyPolicy : public chMsgProcesser {
public:
    void LoadSettings(regHandle h);
    int ScheduleNext();
    int OnTimerExpired(msgObject& msg);

    int Mask() const { return m_nMask; }
    int RunTime() const { return m_nRunTime; }
    bool IsArmed() const { return m_timer.IsTimerRuning(); }
    const chTime& NextRun() const { return m_timeNext; }

    static int maskFromText(const std::string& text);
    static int secondsFromText(const std::string& text);  // "HH:MM", -1 when unreadable
    static int windowLength(int begin, int end);

private:
    chThreadTimer m_timer;
    int m_nMask = 0;
    int m_nRunTime = -1;
    chTime m_timeNext;
};

class policyManger : public chMsgProcesser {
public:
    static policyManger& getInstance();
    void StartPolicies();    // at service start, on the service thread
    int OnSectionChanged(msgObject& msg);
    void ReloadRepeat();     // after each run
    void RecomputeWeekly();  // message 0x2007

    repeatPolicy& Repeat() { return m_repeat; }
    weeklyPolicy& Weekly() { return m_weekly; }

private:
    weeklyPolicy m_weekly;
    repeatPolicy m_repeat;
};
