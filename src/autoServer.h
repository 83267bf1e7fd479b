#pragma once
#include <cstdint>
#include <string>

#include "autoLauncher.h"
#include "autoTimer.h"
#include "msgIds.h"
#include "net/pnpManager.h"
#include "platform/files.h"
#include "platform/msgbus.h"
#include "runHooks.h"

// What the service is doing; the values are those 0xa0001 reports.
enum class autoRunState : int {
    RUN_IDLE = 0,
    RUN_ACTIVE = 1,    // a run is in progress
    RUN_PNP_WAIT = 2,  // waiting for the plug-and-play answer of the power-on run
};

// The service's state as one value, for reports and for tests.
struct autoServerState {
    autoRunState runState = autoRunState::RUN_IDLE;
    autoPoweronState poweronState = autoPoweronState::POWERON_NONE;
    bool needReboot = false;
    bool resultReady = false;
    bool needBroadcast = false;
    bool guiNoticeOpen = false;  // the GUI was told an upgrade started and not yet that it ended
    int netWaitCount = 0;
};

// The service: one message loop named "autoServer" serving every request of the phone's
// other applications; a provisioning run runs inside the handler that started it.
class autoServerObject : public chThreadLocal, public autoTimerInc, public autoRunHooks {
public:
    autoServerObject();
    ~autoServerObject() override;

    int OnMessage(msgObject& msg) override;
    void OnThreadStart() override;
    void OnThreadStop() override;
    int OnTimerMessage(msgObject& msg) override;

    // Run bracket.
    int BeginRun();
    int EndRun(int result);
    int IsTalking();
    int WaitTalkIdle(int stepSeconds) override;
    void NotifyGuiUpgrade(int kind, bool success) override;
    int RebootAfterRun();
    void RequestReboot() override;
    bool IsRebootPending() const override { return m_bNeedReboot; }

    void StartPnpWait(int milliseconds);
    static void LoadTranslator();

    autoServerState State() const;

private:
    friend struct autoServerSeam;  // tests start every case from a known state

    int OnConsoleKey(msgObject& msg);
    int OnPnpEvent(msgObject& msg);
    int OnLaunch(msgObject& msg);
    int OnUrl(msgObject& msg);
    int OnStatusQuery(msgObject& msg);
    int OnHostName(msgObject& msg);
    int OnLocalFile(msgObject& msg);
    int OnBroadcastRun(msgObject& msg);
    int LaunchUpdate(msgObject& msg);
    int RefuseLaunch(autoRunState runState, autoPoweronState poweronState);
    void StartPnp();

    chStdInput m_console;
    PNPManger m_PnpManager;
    chThreadTimer m_timerPnpWait;

    autoPoweronState m_nPoweronState = autoPoweronState::POWERON_NONE;
    bool m_bNeedReboot = false;
    autoRunState m_nRunState = autoRunState::RUN_IDLE;
    int m_nNetWaitCount = 0;
    bool m_bResultReady = false;
    bool m_bNeedBroadcast = false;
    bool m_bGuiNoticeOpen = false;
};

extern autoServerObject g_autoServer;
