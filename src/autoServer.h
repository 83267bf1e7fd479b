#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "autoTimer.h"
#include "msgIds.h"
#include "net/pnpManager.h"
#include "platform/files.h"
#include "platform/msgbus.h"
#include "runHooks.h"
#include "zaproInfo.h"


// What the service is doing; the values are those 0xa0001 reports.
enum class autoRunState : int {
    RUN_IDLE = 0,
    RUN_ACTIVE = 1,    // a run is in progress
    RUN_PNP_WAIT = 2,  // waiting for the plug-and-play answer of the power-on run
};

// How far the runs since start have come; the values are those 0xb0009 reports.
enum class autoPoweronState : int {
    POWERON_NONE = 0,      // no run has finished since start
    POWERON_ADMITTED = 1,  // a run was admitted before the first one finished
    POWERON_DONE = 2,      // a run has finished
};

// What a launch operation gives back.
enum launchResult : int {
    LAUNCH_NO_RUN = -1,  // plug-and-play: nothing was launched, no run to report
    LAUNCH_EMPTY = 0,    // nothing fetched
    LAUNCH_FETCHED = 1,  // at least one file fetched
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

// Where a run finds its server and how it fetches the files. Keeps nothing between calls.
class autoLauncher {
public:
    static bool IsTr069Blocking();
    static int WaitNetworkReady();
    // The configured URL serves the first run after start only when bEnablePoweron says so:
    // poweron is the service's state when the launch starts.
    static launchResult LaunchUpgrade(autoPoweronState poweron);
    static launchResult LaunchByPriority(autoPoweronState poweron);
    static launchResult LaunchDhcp(bool wait);
    static launchResult LaunchConfigUrl();
    static launchResult LaunchUrl(const std::string& url);
    static launchResult LaunchWithInfo(const ZaproInfo* info);
    // The URL a record's run fetches: its own, with the record's credentials when it has none.
    static std::string InfoUrl(const ZaproInfo& info);
    static launchResult UpgradeFromUrl(const std::string& url, const ZaproInfo* info);
    // Message 0xa1003: apply the local file "/tmp/xxx.cfg" in forced mode.
    static int ApplyLocalFile();

    // The URL text of a DHCP option's payload (hex text): the user-defined option, which may
    // hold an IPv4 address in hex, and a system option, which may carry a vendor sub-option
    // header.
    static std::string UserOptionUrl(const std::string& hex);
    static std::string SystemOptionUrl(const std::string& hex);
    // The URLs of the DHCP options file ("/tmp/plovant_dhcp_options"), in the order a run
    // tries them: the user-defined option, then the system options of the settings.
    static std::vector<std::string> DhcpOptionUrls();
    // The text with its placeholders replaced, "tftp://" in front when it names no scheme.
    static std::string WorkingUrl(const std::string& text);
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
extern int byZero;
