/*
 * Runs the service thread that turns messages, timers and console keys into configuration runs.
 * OnMessage picks a handler. The run handlers open the run report, hand the work to autoLauncher
 * and close with EndRun; except for the local file, they first ask BeginRun for admission. At
 * start the thread loads the translation map, launches the PnP thread and gives a PnP server the
 * chance to name a URL before falling back to the launcher's own priorities. The run state and the
 * power-on state are members shared by the handlers, so a refused launch has to put them back.
 */
#include "autoServer.h"

#include <cstring>

#include "autoPolicy.h"
#include "clientSettings.h"
#include "firmware/bootEnv.h"
#include "log.h"
#include "net/netif.h"
#include "phoneFiles.h"
#include "platform/clock.h"
#include "platform/settings.h"
#include "runReport.h"
#include "sysutil.h"
#include "zaproTranslator.h"

namespace {

// Key of the console-key timer; only its address matters.
chThreadTimer g_timerConsole;

// With a text the size counts its closing NUL, so the receiver can read the payload as a C string.
void postToApp(const char* app, UINT id, WPARAM w, LPARAM l, const std::string* text) {
    THREAD_ID to = msgGetThreadByName(app);
    if (text)
        msgPostMsgToThreadEx(to, id, w, l, static_cast<int>(text->size() + 1), text->c_str());
    else
        msgPostMsgToThread(to, id, w, l);
}

// The payload as sent, by its stated size and with NULs included; a message without data gives an
// empty string.
std::string payloadText(const msgObject& msg) {
    const char* data = static_cast<const char*>(msg.GetExtraData());
    if (!data) return std::string();
    return std::string(data, static_cast<size_t>(msg.GetExtraSize()));
}

// A text payload that carries its NUL: the text up to it.
std::string payloadCString(const msgObject& msg) {
    std::string text = payloadText(msg);
    size_t nul = text.find('\0');
    return nul == std::string::npos ? text : text.substr(0, nul);
}

}  // namespace

// While nonzero, startup skips PnP and the policies, and start, network-change, PnP and local-file
// messages are refused. It also opens MSG_ZAPR_URL_BYZERO and admits a launch whose power-on state
// is still POWERON_NONE.
int byZero = 0;
autoServerObject g_autoServer;

autoServerObject::autoServerObject() : chThreadLocal("autoServer") {}

autoServerObject::~autoServerObject() = default;

void autoServerObject::LoadTranslator() {
    const char* path = "/phone/resource/zaproTranslator.xml";
    // The first of these that exists wins over the built-in path. Existence decides, not content:
    // if that file fails to load, the next one is not tried.
    for (const char* candidate : {"/config/zaproTranslator.xml", "/boot/bin/zaproTranslator.xml"}) {
        if (pathFileExist(candidate)) {
            path = candidate;
            break;
        }
    }
    // A map that fails to load leaves the one in use in place.
    ZLOG(LOG_LEVEL_INFO, "Load return %d\n", zaproTranslator::reloadInstance(path) ? 1 : 0);
}

void autoServerObject::OnThreadStart() {
    setRunHooks(this);
    LoadTranslator();
    // The PnP thread has to be launched before StartPnp below, which looks it up by name to post
    // to it.
    uCSystemShareHelpergetGlobalObject().LaunchLocalThread(m_PnpManager);
    StartTimer(&g_timerConsole, 100, this, asMsgMethod(&autoServerObject::OnConsoleKey));
    applyClientSettings();
    if (byZero) {
        ZLOG(LOG_LEVEL_INFO, "-bzero, not PNP!\n");
        return;
    }
    if (kobGetProfileInt(kSystemIni, kAutopSection, "bEnablePNP", 0))
        StartPnp();
    else
        StartPnpWait(500);
    // Reached after StartPnp returns, so waiting for the network there delays the policies as
    // well.
    policyManger::getInstance().StartPolicies();
}

void autoServerObject::StartPnp() {
    // Sleeps on the service thread for at most 30 seconds, and no message is handled meanwhile.
    // The count is a member that is not reset here, so a further call would have only what is left
    // of the 30 tries.
    while (netGetNetworkSta() != 2) {
        if (m_nNetWaitCount > 29) break;
        ++m_nNetWaitCount;
        ZLOG(LOG_LEVEL_INFO, "PNP Network Fail, sleep 1s\n");
        kobSleep(1000);
    }
    if (netGetNetworkSta() != 2) {
        ZLOG(LOG_LEVEL_INFO, "PNP Check Network Fail\n");
        // Without a network nobody is asked. The short wait expires in OnPnpEvent, which then
        // launches by priority.
        StartPnpWait(500);
        return;
    }
    std::string address = kobGetProfileString(kSystemIni, kAutopSection, "strPNPMulticastIP", "224.0.1.75");
    ZLOG(LOG_LEVEL_INFO, "PNP Server IP = %s\n", address.c_str());
    postToApp(kPnpThread, MSG_PNP_START, 0, 0, &address);
    StartPnpWait(-1);
}

void autoServerObject::StartPnpWait(int milliseconds) {
    // -1 asks for the full ten seconds that a PnP server has to answer; the 500 ms callers expect
    // no answer.
    if (milliseconds == -1) milliseconds = 10000;
    StartTimer(&m_timerPnpWait, milliseconds, this, asMsgMethod(&autoServerObject::OnPnpEvent));
    m_nRunState = autoRunState::RUN_PNP_WAIT;
}

autoServerState autoServerObject::State() const {
    autoServerState state;
    state.runState = m_nRunState;
    state.poweronState = m_nPoweronState;
    state.needReboot = m_bNeedReboot;
    state.resultReady = m_bResultReady;
    state.needBroadcast = m_bNeedBroadcast;
    state.guiNoticeOpen = m_bGuiNoticeOpen;
    state.netWaitCount = m_nNetWaitCount;
    return state;
}

void autoServerObject::OnThreadStop() {
    // Takes down what OnThreadStart set up, beginning with the PnP thread. A call from another
    // thread is logged, yet the teardown goes on.
    uCSystemShareHelpergetGlobalObject().ShutdownLocalThread(m_PnpManager);
    if (!IsCalledByThisThread()) ZLOG(LOG_LEVEL_ERROR, "IsCalledByThisThread()\n");
    zaproTranslator::releaseInstance();
    setRunHooks(nullptr);
}

// The qualified name picks autoTimerInc's handler; an unqualified call would come back here
// without end.
int autoServerObject::OnTimerMessage(msgObject& msg) { return autoTimerInc::OnTimerMessage(msg); }

int autoServerObject::OnConsoleKey(msgObject&) {
    // Polled by the 100 ms timer; -1 means that no key is waiting. TAB and ESC are posted, so what
    // they ask for happens after this handler has returned.
    int key = m_console.getch();
    switch (key) {
    case -1:
        break;
    case 9:
        std::printf("key TAB \n");
        PostThreadMsg(MSG_ZAPR_START, 0, 0);
        break;
    case 27:
        std::printf("key ESC \n");
        PostThreadMsg(MSG_CONSOLE_ESC, 0, 0);
        break;
    case 8:
        std::printf("key BACK \n");
        LoadTranslator();
        break;
    default:
        std::printf("iKey = %.8X\n", static_cast<unsigned>(key));
        break;
    }
    // Shows the key at once even where stdout is buffered, as it is when sent to a file or pipe.
    std::fflush(stdout);
    return 1;
}

int autoServerObject::OnMessage(msgObject& msg) {
    // A message no handler takes goes on to the loop's default processing.
    int handled = 0;
    switch (msg.message) {
    case MSG_ZAPR_START:
    case MSG_NET_CHANGED:
    case MSG_ZAPR_UPDATE:
        handled = OnLaunch(msg);
        break;
    case MSG_PNP_ANSWER:
        handled = OnPnpEvent(msg);
        break;
    case MSG_ZAPR_URL:
        handled = OnUrl(msg);
        break;
    // The same work as MSG_ZAPR_URL, but taken only in byZero mode; otherwise it stays unhandled
    // and goes to the default processing.
    case MSG_ZAPR_URL_BYZERO:
        if (byZero) {
            handled = OnUrl(msg);
        } else {
            ZLOG(LOG_LEVEL_WARNING, "No -bzero, not update!\n");
        }
        break;
    case MSG_ZAPR_BROADCAST_RUN:
        handled = OnBroadcastRun(msg);
        break;
    case MSG_ZAPR_RESULT:
        handled = OnStatusQuery(msg);
        break;
    case MSG_TIMER:
        handled = OnTimerMessage(msg);
        break;
    case MSG_ZAPR_HOSTNAME:
        handled = OnHostName(msg);
        break;
    case MSG_ZAPR_RUN_STATE:
        ZLOG(LOG_LEVEL_INFO, "Receive MSG[0x000A0001]! ReplyMessage [%d]\n", static_cast<int>(m_nRunState));
        msg.ReplyMessage(static_cast<int>(m_nRunState));
        handled = 1;
        break;
    case MSG_ZAPR_LOCAL_FILE:
        handled = OnLocalFile(msg);
        break;
    case MSG_WEEKLY_CHANGED:
        policyManger::getInstance().RecomputeWeekly();
        handled = 1;
        break;
    default:
        break;
    }
    // Handlers return 1 for a message they took, even if its run failed, and 0 for one they
    // refused, which then goes to TryThreadMessage.
    return handled ? 1 : TryThreadMessage(msg);
}

int autoServerObject::OnBroadcastRun(msgObject& msg) {
    ZLOG(LOG_LEVEL_INFO, "Msg(0xb000a) wParam = %d\n", static_cast<int>(msg.wParam));
    // 1 means that the payload carries a URL, 0 that an ordinary launch is wanted; anything else
    // is refused before a flag is touched.
    if (msg.wParam != 0 && msg.wParam != 1) {
        ZLOG(LOG_LEVEL_WARNING, "Msg wParam err!\n");
        return 0;
    }
    // An earlier request may still have the flag set, so a refusal restores the old value and does
    // not simply clear it.
    bool before = m_bNeedBroadcast;
    m_bNeedBroadcast = true;
    int handled = msg.wParam == 1 ? OnUrl(msg) : OnLaunch(msg);
    // A refused run announces nothing, nor does the next run on its behalf.
    if (!handled) m_bNeedBroadcast = before;
    return handled;
}

// Puts back the states saved before BeginRun and returns the 0 that OnLaunch passes on as "not
// taken".
int autoServerObject::RefuseLaunch(autoRunState runState, autoPoweronState poweronState) {
    m_nRunState = runState;
    m_nPoweronState = poweronState;
    return 0;
}

int autoServerObject::OnLaunch(msgObject& msg) {
    // Checked before BeginRun, so this refusal has no state to restore.
    if (autoLauncher::IsTr069Blocking()) {
        ZLOG(LOG_LEVEL_INFO, "TR069 runing, Zapro disabled!\n");
        return 0;
    }
    // A launch refused after BeginRun leaves the states as they were: no run is left
    // "running" and the power-on state takes no step.
    const autoRunState runBefore = m_nRunState;
    const autoPoweronState poweronBefore = m_nPoweronState;
    if (!BeginRun()) return 0;
    ZLOG(LOG_LEVEL_INFO, "*** Lanuch Msg[X%X]\n", msg.message);
    currentRun().Begin(msg.message, false);
    // BeginRun left the phone without power-on admission, so only byZero mode may go on. OnUrl
    // differs: it raises the state itself in either mode.
    if (m_nPoweronState == autoPoweronState::POWERON_NONE) {
        if (!byZero) return RefuseLaunch(runBefore, poweronBefore);
        m_nPoweronState = autoPoweronState::POWERON_ADMITTED;
    }
    int result = 0;
    switch (msg.message) {
    case MSG_NET_CHANGED:
        if (byZero) return RefuseLaunch(runBefore, poweronBefore);
        ZLOG(LOG_LEVEL_INFO, "Receive network change\n");
        result = autoLauncher::LaunchDhcp(true);
        break;
    case MSG_ZAPR_UPDATE:
        ZLOG(LOG_LEVEL_INFO, "Receive update config\n");
        result = LaunchUpdate(msg);
        break;
    case MSG_ZAPR_START:
        if (byZero) return RefuseLaunch(runBefore, poweronBefore);
        ZLOG(LOG_LEVEL_INFO, "Receive start Zapro\n");
        result = autoLauncher::LaunchUpgrade(m_nPoweronState);
        break;
    // Reached by MSG_ZAPR_BROADCAST_RUN with wParam 0, which OnBroadcastRun passes on with its own
    // message number.
    default:
        ZLOG(LOG_LEVEL_INFO, "Receive NO MSG to Zapro\n");
        result = autoLauncher::LaunchUpgrade(m_nPoweronState);
        break;
    }
    // Refusals have returned by now. Whatever the launcher reported, the run is closed with that
    // result and the message counts as taken.
    EndRun(result);
    return 1;
}

int autoServerObject::LaunchUpdate(msgObject& msg) {
    // This pair of parameters means that the payload is a ZaproInfo record. A missing or short one
    // returns 0, which OnLaunch ends as a failed run, not as a refused message.
    if (msg.wParam == 2 && msg.lParam == 0) {
        if (!msg.GetExtraData()) {
            ZLOG(LOG_LEVEL_ERROR, "Get info from msg fail\n");
            return 0;
        }
        // A short record, or one whose texts lack their NUL, is never read past its end.
        if (msg.GetExtraSize() < static_cast<int>(sizeof(ZaproInfo))) {
            ZLOG(LOG_LEVEL_ERROR, "ZaproInfo too short (%d bytes)\n", msg.GetExtraSize());
            return 0;
        }
        ZaproInfo info;
        zaproInfoFromPayload(msg.GetExtraData(), static_cast<size_t>(msg.GetExtraSize()), info);
        return autoLauncher::LaunchWithInfo(&info);
    }
    int result = autoLauncher::LaunchUpgrade(m_nPoweronState);
    // Asked for after the launch and whatever its result, since lParam 2 is the sender's own wish
    // to reboot.
    if (msg.lParam == 2) RequestReboot();
    return result;
}

// Ends the PnP wait, by its timer or by an answer. The timer leads to a launch by priority. An
// answer in time launches its URL and falls back to priority if there is none or the launch gives
// 0 or less. An answer after the wait launches its URL without that fallback.
int autoServerObject::OnPnpEvent(msgObject& msg) {
    if (byZero) return 0;
    if (!BeginRun()) return 0;
    ZLOG(LOG_LEVEL_INFO, "Receive Pnp request\n");
    // Read before any branch stops the timer: a timer still present is what tells an answer in
    // time from a late one.
    bool waiting = FindTimer(&m_timerPnpWait) != nullptr;
    bool isTimer = msg.message == MSG_TIMER;
    std::string url = payloadCString(msg);
    bool hasUrl = msg.GetExtraData() != nullptr && !url.empty();
    currentRun().Begin(msg.message, hasUrl);
    int result;
    if (isTimer && waiting) {
        StopTimer(&m_timerPnpWait);
        result = autoLauncher::LaunchByPriority(m_nPoweronState);
    } else if (msg.message == MSG_PNP_ANSWER && waiting) {
        StopTimer(&m_timerPnpWait);
        if (hasUrl) {
            ZLOG(LOG_LEVEL_INFO, "Get URL from PNP OK\n");
            result = autoLauncher::LaunchUrl(url);
            if (result <= 0) result = autoLauncher::LaunchByPriority(m_nPoweronState);
        } else {
            ZLOG(LOG_LEVEL_WARNING, "PNP URL empty\n");
            result = autoLauncher::LaunchByPriority(m_nPoweronState);
        }
    } else if (msg.message == MSG_PNP_ANSWER) {
        if (hasUrl) {
            result = autoLauncher::LaunchUrl(url);
        } else {
            ZLOG(LOG_LEVEL_WARNING, "PNP URL empty\n");
            result = LAUNCH_NO_RUN;
        }
    } else {
        ZLOG(LOG_LEVEL_WARNING, "Unknown PNP response\n");
        result = LAUNCH_NO_RUN;
    }
    // Nothing was launched: the state goes back to idle without EndRun, and the power-on state is
    // not moved to done. The GUI is told only if the state was not idle already.
    if (result == LAUNCH_NO_RUN) {
        if (m_nRunState != autoRunState::RUN_IDLE) {
            ZLOG(LOG_LEVEL_INFO, "PNP. Send Upgrade end to GUI!\n");
            NotifyGuiUpgrade(1, false);
        }
        m_nRunState = autoRunState::RUN_IDLE;
        return 1;
    }
    m_nPoweronState = autoPoweronState::POWERON_DONE;
    m_bResultReady = true;
    // Tells the PnP thread that its answer led to a run, even when that run came from the
    // fallback. It is left out for a timer launch or when a reboot is due.
    if (!m_bNeedReboot && msg.message == MSG_PNP_ANSWER) postToApp(kPnpThread, MSG_PNP_USED, 0, 0, nullptr);
    EndRun(result);
    return 1;
}

int autoServerObject::OnUrl(msgObject& msg) {
    if (!BeginRun()) return 0;
    // An explicit URL does not wait for the power-on sequence; it counts as admission by itself.
    if (m_nPoweronState == autoPoweronState::POWERON_NONE) m_nPoweronState = autoPoweronState::POWERON_ADMITTED;
    currentRun().Begin(msg.message, false);
    // Senders pass the URL with its NUL; a directory URL gets names appended, so the text
    // ends at the first NUL.
    int result = autoLauncher::LaunchUrl(payloadCString(msg));
    ZLOG(LOG_LEVEL_INFO, "Upgrade finished [%s]\n", result ? "OK" : "FAIL");
    EndRun(result);
    return 1;
}

int autoServerObject::OnStatusQuery(msgObject& msg) {
    if (m_bResultReady) {
        ZLOG(LOG_LEVEL_INFO, "Receive MSG[0xb0009]! ReplyMessage [%d]\n", 1);
        msg.ReplyMessage(1);
        // Spent by the query that finds it set, so a later query sees it only if another run has
        // set it again.
        m_bResultReady = false;
    }
    ZLOG(LOG_LEVEL_INFO, "Receive MSG[0xb0009]! ReplyMessage [%d]\n", static_cast<int>(m_nPoweronState));
    msg.ReplyMessage(static_cast<int>(m_nPoweronState));
    return 1;
}

int autoServerObject::OnHostName(msgObject& msg) {
    ZLOG(LOG_LEVEL_INFO, "User Set Environment Host Name!\n");
    // No payload is a refusal, while a payload with an empty text asks for the built-in default
    // name.
    if (!msg.GetExtraData()) return 0;
    std::string name = payloadCString(msg);
    if (name.empty()) name = "Tavoro";
    if (envSet("HOST_NAME", name.c_str()) != 0) {
        ZLOG(LOG_LEVEL_CRITICAL, "Fail to set user env 'HOST_NAME' to value '%s' !\n", name.c_str());
        return 0;
    }
    return 1;
}

// Applies the local file without asking BeginRun or the power-on state, so neither can refuse it;
// byZero mode can. The launcher's answer is reduced to 1 or 0 for EndRun.
int autoServerObject::OnLocalFile(msgObject&) {
    if (byZero) return 0;
    currentRun().Begin(MSG_ZAPR_LOCAL_FILE, false);
    EndRun(autoLauncher::ApplyLocalFile() ? 1 : 0);
    return 1;
}
