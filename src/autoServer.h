#pragma once
#include <cstdint>
#include <string>

#include "autoTimer.h"
#include "net/pnpManager.h"
#include "platform/files.h"
#include "platform/msgbus.h"
#include "runHooks.h"

// Payload of message 0xb0001 with wParam 2; a fixed layout shared between applications.
struct ZaproInfo {
    char user[100];
    char password[100];
    char url[356];
    char comAesKey[32];
    char macAesKey[32];
};
static_assert(sizeof(ZaproInfo) == 620, "ZaproInfo layout is fixed");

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

// Message ids of the service.
enum : UINT {
    MSG_ZAPR_START = 0xa0000,
    MSG_ZAPR_RUN_STATE = 0xa0001,
    MSG_ZAPR_URL = 0xa0002,
    MSG_ZAPR_HOSTNAME = 0xa0003,
    MSG_ZAPR_LOCAL_FILE = 0xa1003,
    MSG_NET_CHANGED = 0x2002,
    MSG_WEEKLY_CHANGED = 0x2007,
    MSG_NET_COMPLETE = 0x2012,
    MSG_ZAPR_UPDATE = 0xb0001,
    MSG_ZAPR_URL_BYZERO = 0xb0003,
    MSG_ZAPR_RESULT = 0xb0009,
    MSG_ZAPR_BROADCAST_RUN = 0xb000a,
    MSG_GUI_UPGRADE_BEGIN = 0xb000b,
    MSG_GUI_UPGRADE_END = 0xb000c,
    MSG_PNP_START = 0xb0000,
    MSG_PNP_USED = 0xb0002,
    MSG_PNP_ANSWER = 0xc0001,
    MSG_GUI_TALKING = 0x30007,
    MSG_GUI_CONTACTS_CHANGED = 0x10007,
    MSG_RUN_RESULT = 0x10201,
    MSG_SIP_UNREGISTER = 0x1000a,
    MSG_CONSOLE_ESC = 0x8002,
};
