#pragma once
#include <cstdint>
#include <string>

#include "autoTimer.h"
#include "msgIds.h"
#include "net/pnpManager.h"
#include "platform/files.h"
#include "platform/msgbus.h"
#include "runHooks.h"
#include "zaproInfo.h"


// Where a run finds its server and how it fetches the files. Keeps nothing between calls.
class autoLauncher {
public:
    static bool IsTr069Blocking();
    static int WaitNetworkReady();
    static int LaunchUpgrade();
    static int LaunchByPriority();
    static int LaunchDhcp(bool wait);
    static int LaunchConfigUrl();
    static int LaunchUrl(const std::string& url);
    static int LaunchWithInfo(const ZaproInfo* info);
    static int UpgradeFromUrl(const std::string& url, const ZaproInfo* info);
    // Message 0xa1003: apply the local file "/tmp/xxx.cfg" in forced mode.
    static int ApplyLocalFile();

    // The URL text of a DHCP option's payload (hex text): the user-defined option, which may
    // hold an IPv4 address in hex, and a system option, which may carry a vendor sub-option
    // header.
    static std::string UserOptionUrl(const std::string& hex);
    static std::string SystemOptionUrl(const std::string& hex);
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
    bool IsRebootPending() const override { return m_bNeedReboot != 0; }

    void StartPnpWait(int milliseconds);
    static void LoadTranslator();

    int m_nPoweronState = 0;
    int m_bNeedReboot = 0;
    int m_nRunState = 0;
    int m_nNetWaitCount = 0;
    int m_bResultReady = 0;
    int m_bNeedBroadcast = 0;

private:
    int OnConsoleKey(msgObject& msg);
    int OnPnpEvent(msgObject& msg);
    int OnLaunch(msgObject& msg);
    int OnUrl(msgObject& msg);
    int OnStatusQuery(msgObject& msg);
    int OnHostName(msgObject& msg);
    int OnLocalFile(msgObject& msg);
    int OnBroadcastRun(msgObject& msg);
    int LaunchUpdate(msgObject& msg);
    void StartPnp();

    chStdInput m_console;
    PNPManger m_PnpManager;
    chThreadTimer m_timerPnpWait;
};

extern autoServerObject g_autoServer;
extern int byZero;
