// The bracket around every provisioning run: call checks, GUI notices, result report,
// redirect state and the reboot sequence.
#include <climits>

#include "autoPolicy.h"
#include "autoServer.h"
#include "log.h"
#include "phoneFiles.h"
#include "platform/clock.h"
#include "platform/runStatus.h"
#include "platform/settings.h"
#include "runReport.h"
#include "sysutil.h"

// Only the reply 0 means a call is in progress; any other value counts as idle. The question can
// block the service for up to 10 seconds.
int autoServerObject::IsTalking() {
    ZLOG(LOG_LEVEL_INFO, "Send Msg 0x30007 to app_hxPhone\n");
    LRESULT reply = msgSendMsgToThreadTimeoutEx(msgGetThreadByName(kGuiApp), MSG_GUI_TALKING, 0, 1, 0, nullptr, 10000);
    return reply == 0 ? 1 : 0;
}

int autoServerObject::WaitTalkIdle(int stepSeconds) {
    ZLOG(LOG_LEVEL_INFO, "Check Talklogic Status ...\n");
    // Counts the sleeps only, not the time the GUI takes to answer. With a step of 30 there are
    // 3600 / 30 = 120 sleeps, and the 121st "talking" gives up. The step must be positive, or the
    // budget never runs down.
    int budget = 3600;
    while (IsTalking()) {
        if (budget <= 0) {
            ZLOG(LOG_LEVEL_ERROR, "Talking..., Skipped\n");
            return 0;
        }
        budget -= stepSeconds;
        ZLOG(LOG_LEVEL_INFO, "Talking, Delay %d seconds ...\n", stepSeconds);
        kobSleep(stepSeconds * 1000);
    }
    return 1;
}

int autoServerObject::BeginRun() {
    if (m_nRunState == autoRunState::RUN_IDLE) ZLOG(LOG_LEVEL_INFO, "AutoProvision Begin >>>\n");
    // The state changes only after the phone is idle; when the wait fails it stays as it was and
    // the caller gets 0.
    if (!WaitTalkIdle(30)) return 0;
    m_nRunState = autoRunState::RUN_ACTIVE;
    return 1;
}

void autoServerObject::NotifyGuiUpgrade(int kind, bool success) {
    for (int i = 0; i < 30 && msgGetThreadByName(kGuiApp) == 0; ++i) {
        ZLOG(LOG_LEVEL_INFO, "GUI isn't runing, sleep 1s!\n");
        kobSleep(1000);
    }
    THREAD_ID gui = msgGetThreadByName(kGuiApp);
    // Kind 0 opens the notice and kind 1 closes it; EndRun reads this flag to decide whether the
    // GUI is still owed an end.
    m_bGuiNoticeOpen = kind == 0;
    if (kind == 1) currentRun().Notice(success);
    // A GUI that never answers must not hold the service: after the wait it counts as absent.
    const int waitMs = sysPeerReplyWaitMs();
    const UINT id = kind == 1 ? MSG_GUI_UPGRADE_END : MSG_GUI_UPGRADE_BEGIN;
    LRESULT reply = kind == 1 ? msgSendMsgToThreadTimeoutEx(gui, id, success ? 1 : 0, m_bNeedReboot ? 1 : 0, 0,
                                                            nullptr, waitMs)
                              : msgSendMsgToThreadTimeoutEx(gui, id, 0, 0, 0, nullptr, waitMs);
    // A missing GUI thread gets no warning here, as the loop above has already logged the wait for
    // it.
    if (gui != 0 && reply == kMsgNoReceiver)
        ZLOG(LOG_LEVEL_WARNING, "GUI did not answer 0x%x within %d ms, go on without it\n", id, waitMs);
}

// Only marks the reboot; EndRun performs it once the result is reported.
void autoServerObject::RequestReboot() {
    if (!m_bNeedReboot) m_bNeedReboot = true;
}

int autoServerObject::EndRun(int result) {
    ZLOG(LOG_LEVEL_INFO, "Upgrade finished [%s]\n", result ? "OK" : "FAIL");
    runStatus().end(result != 0, m_bNeedReboot);
    // A started upgrade gets its end notice, also in a run that BeginRun did not open
    // (the local file); a pending reboot ends it instead.
    if ((m_nRunState == autoRunState::RUN_ACTIVE || m_bGuiNoticeOpen) && !m_bNeedReboot) {
        ZLOG(LOG_LEVEL_INFO, "Send Upgrade end to GUI!\n");
        NotifyGuiUpgrade(1, result != 0);
    }
    currentRun().End(result, m_bNeedReboot);
    // The state stays RUN_PNP_WAIT, so the broadcast, redirect and reboot steps below are left for
    // a later EndRun.
    if (m_nRunState == autoRunState::RUN_PNP_WAIT) {
        ZLOG(LOG_LEVEL_INFO, "Wait for pnp request\n");
        return 1;
    }
    m_nRunState = autoRunState::RUN_IDLE;
    m_nPoweronState = autoPoweronState::POWERON_DONE;
    m_bResultReady = true;
    ZLOG(LOG_LEVEL_INFO, "%s broad msg!\n", m_bNeedBroadcast ? "Need" : "No need");
    if (m_bNeedBroadcast) {
        // Cleared before posting, so one request for a broadcast yields one result message.
        m_bNeedBroadcast = false;
        msgBroadpostThreadMsg(MSG_RUN_RESULT, result ? 1 : static_cast<WPARAM>(-1), m_bNeedReboot ? 1 : 0);
    }
    if (result) {
        ZLOG(LOG_LEVEL_INFO, "Zapro Success, Close Redirect!\n");
        kobSetProfileInt(kSystemIni, "Redirect", "bEnable", 0);
        kobSetProfileInt("/tmp/Redirect", "Redirect", "State", 2);
    } else {
        kobSetProfileInt("/tmp/Redirect", "Redirect", "State", 1);
    }
    // Must follow the broadcast and the redirect settings, because RebootAfterRun flushes the
    // settings and restarts the phone. When a call outlasts its wait, it returns without a reboot
    // and the run is closed normally.
    if (m_bNeedReboot) RebootAfterRun();
    policyManger::getInstance().ReloadRepeat();
    ZLOG(LOG_LEVEL_INFO, "Autoprovision End >>>\n");
    return 1;
}

int autoServerObject::RebootAfterRun() {
    ZLOG(LOG_LEVEL_INFO, "Checking Talk Status\n");
    if (!WaitTalkIdle(5)) return 0;
    ZLOG(LOG_LEVEL_INFO, "Flush All RegFile\n");
    ZLOG(LOG_LEVEL_INFO, "Fluse all file\n");
    kobRegFlushAllFile();
    kobSleep(5000);
    ZLOG(LOG_LEVEL_INFO, "To Check System Config\n");
    // Both outcomes are only logged; the reboot goes ahead either way.
    if (!pathFileExist(kSystemIni)) {
        ZLOG(LOG_LEVEL_ERROR, "Cfg file lost\n");
    } else {
        // Loading is the check: a file that no longer parses is logged before the reboot.
        iniFile ini;
        if (ini.Load(kSystemIni))
            ZLOG(LOG_LEVEL_INFO, "Get Current URL\n");
        else
            ZLOG(LOG_LEVEL_WARNING, "Open Zapro cfg fail\n");
    }
    int delay = kobGetRegistryInt(kSystemIni, "sipServerOptions", "UnregisterOnReboot", 3);
    ZLOG(LOG_LEVEL_INFO, "Sip unregister need delay %ds !\n", delay);
    if (delay > 0) {
        msgBroadpostThreadMsg(MSG_SIP_UNREGISTER, 0, 0);
        // The clamp keeps the product within int: above 2147483 seconds, delay * 1000 would
        // overflow.
        kobSleep(delay > INT_MAX / 1000 ? INT_MAX / 1000 * 1000 : delay * 1000);
    }
    ZLOG(LOG_LEVEL_INFO, "To reboot\n");
    sysRebootPhone();
    return 1;
}
