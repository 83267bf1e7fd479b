// The run bracket and the launcher driven in-process: the service object's operations are
// called on the test thread with a test clock, the GUI and the network service are loops
// of this process on the bus, and downloads go to a real HTTP server on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <functional>
#include <mutex>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "autoServer.h"
#include "log.h"
#include "logSink.h"
#include "netns.h"
#include "platform/clock.h"
#include "platform/devactions.h"
#include "platform/settings.h"
#include "process.h"
#include "recordingLoop.h"
#include "servers.h"
#include "stubDevice.h"
#include "testClock.h"
#include "testRoot.h"
#include "testSeams.h"
#include "zaproTranslator.h"

namespace {

const char* const kSystemIni = "/config/system/system.ini";
const char kMac[] = "020000a1b2c3";

// Counts reboots, and notes the test clock's time of each.
class rebootClock : public stubDeviceActions {
public:
    void reboot(const char* reason) override {
        stubDeviceActions::reboot(reason);
        m_vAtMs.push_back(platformClock().monotonicMs());
    }
    std::vector<int64_t> m_vAtMs;
};

// A test clock whose sleeps can change the world while they pass.
class hookedClock : public testClock {
public:
    void sleepMs(int ms) override {
        testClock::sleepMs(ms);
        if (onSleep) onSleep();
    }
    std::function<void()> onSleep;
};

// Both ends of the namespace's link, so that no interface offers an address.
bool setLink(const char* state) {
    return runProgram({"/usr/sbin/ip", "link", "set", "eth0", state}) == 0 &&
           runProgram({"/usr/sbin/ip", "link", "set", "srv0", state}) == 0;
}

// A provisioning server on loopback. Each directory holds a common file that sets
// NtpServer1 and a MAC file that sets NtpServer2 to the directory's name.
class provisionSite {
public:
    bool start(const std::vector<std::string>& dirs) {
        for (const std::string& dir : dirs) {
            if (::mkdir(m_files.file(dir).c_str(), 0755) != 0) return false;
            put(dir + "/common.cfg", "local_time.ntp_server1 = " + dir);
            put(dir + "/" + kMac + ".cfg", "local_time.ntp_server2 = " + dir);
        }
        return m_http.start(m_files.path());
    }
    // An M7 file with one line.
    void put(const std::string& name, const std::string& line) {
        m_files.write(name, "#!version:1.0.0.1\n" + line + "\n");
    }
    void remove(const std::string& name) { ::unlink(m_files.file(name).c_str()); }
    std::string url(const std::string& path) const { return m_http.url(path); }
    size_t mark() const { return m_http.requests().size(); }
    // The files asked for since the mark, in order, as "dir/name".
    std::vector<std::string> askedSince(size_t mark) const {
        std::vector<std::string> asked;
        std::vector<std::string> requests = m_http.requests();
        for (size_t i = mark; i < requests.size(); ++i) {
            std::smatch m;
            if (std::regex_search(requests[i], m, std::regex(R"(GET /(\S+) )"))) asked.push_back(m[1]);
        }
        return asked;
    }
    // The directories asked for since the mark, each once, in order, joined by ",".
    std::string dirsSince(size_t mark) const {
        std::string dirs;
        for (const std::string& file : askedSince(mark)) {
            std::string dir = file.substr(0, file.find('/'));
            if (("," + dirs + ",").find("," + dir + ",") == std::string::npos) dirs += (dirs.empty() ? "" : ",") + dir;
        }
        return dirs;
    }

private:
    tempDir m_files;
    httpServer m_http;
};

// The payload of a DHCP option: the text in hexadecimal.
std::string hexOf(const std::string& text) {
    std::string hex;
    for (unsigned char c : text) {
        char b[3];
        std::snprintf(b, sizeof b, "%02X", c);
        hex += b;
    }
    return hex;
}

// A message as another application sends it, with a text payload and its NUL.
msgObject messageWith(UINT id, WPARAM w, LPARAM l, const std::string& text) {
    msgObject msg(id, w, l);
    msg.SetExtraData(text.c_str(), text.size() + 1);
    return msg;
}

class RunTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_bNetns = enterPrivateNetwork("02:00:00:a1:b2:c3"); }

    void SetUp() override {
        settingsSeamReset();
        slogOpen("ZAPR", LOG_MODE_SYSLOG);
        slogAssignLevel(LOG_MOD_ANY, 6);
        root.write(kSystemIni, "[AutoProvision]\nstrCommName = common.cfg\n");
        root.write("/phone/resource/zaproTranslator.xml", readSource("resources/zaproTranslator.xml"));
        autoServerObject::LoadTranslator();
        setRunHooks(&g_autoServer);
        setDevActions(&device);
        autoServerSeam::Reset(g_autoServer);
    }
    void TearDown() override {
        autoServerSeam::Reset(g_autoServer);
        if (s_bNetns) setLink("up");
        for (recordingLoop* p : m_vStarted) uCSystemShareHelpergetGlobalObject().ShutdownLocalThread(*p);
        setRunHooks(nullptr);
        slogOpen("ZAPR", 0);
    }

    static std::string readSource(const std::string& rel) {
        std::string out;
        FILE* f = std::fopen(sourcePath(rel).c_str(), "rb");
        if (!f) return out;
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
        std::fclose(f);
        return out;
    }

    void start(recordingLoop& peer) {
        ASSERT_TRUE(uCSystemShareHelpergetGlobalObject().LaunchLocalThread(peer));
        m_vStarted.push_back(&peer);
    }

    // The GUI and the network service on the bus and a provisioning site with these
    // directories; configured names the one that strServerURL points at (none when empty).
    bool serve(provisionSite& site, const std::vector<std::string>& dirs, const std::string& configured = "") {
        bool ok = uCSystemShareHelpergetGlobalObject().LaunchLocalThread(gui) &&
                  uCSystemShareHelpergetGlobalObject().LaunchLocalThread(net);
        if (ok) m_vStarted.insert(m_vStarted.end(), {&gui, &net});
        if (!ok || !site.start(dirs)) return false;
        if (!configured.empty())
            kobSetProfileString(kSystemIni, "AutoProvision", "strServerURL", site.url("/" + configured + "/").c_str());
        return true;
    }

    static autoServerState stateWith(autoRunState run, autoPoweronState poweron = autoPoweronState::POWERON_NONE) {
        autoServerState state;
        state.runState = run;
        state.poweronState = poweron;
        return state;
    }

    size_t count(const std::string& text) {
        sink.drain();
        return sink.count(text);
    }

    bool has(const std::string& text) { return count(text) > 0; }

    static bool s_bNetns;
    testRoot root;
    logSink sink{root.host("/dev/log")};
    hookedClock clock;
    rebootClock device;
    std::atomic<int64_t> m_nCallEndsAt{0};
    // The GUI: reports a call until the clock reaches m_nCallEndsAt.
    recordingLoop gui{"app_hxPhone", [this](const msgObject& m) -> LRESULT {
                     if (m.message != MSG_GUI_TALKING) return 1;
                     return clock.monotonicMs() < m_nCallEndsAt.load() ? 0 : 1;
                 }};
    recordingLoop net{"netServer", [](const msgObject& m) -> LRESULT { return m.message == MSG_NET_COMPLETE ? 1 : 0; }};
    recordingLoop cfg{"configServer", [](const msgObject&) -> LRESULT { return 1; }};
    std::vector<recordingLoop*> m_vStarted;
};
bool RunTest::s_bNetns = false;

TEST_F(RunTest, CallInProgressDelaysTheRunInThirtySecondSteps) {
    start(gui);
    m_nCallEndsAt = clock.monotonicMs() + 70000;
    int64_t t0 = clock.monotonicMs();
    EXPECT_EQ(g_autoServer.BeginRun(), 1);
    EXPECT_EQ(clock.monotonicMs() - t0, 90000);
    EXPECT_EQ(count("Talking, Delay 30 seconds ...\n"), 3u);
    EXPECT_EQ(gui.seen(MSG_GUI_TALKING).size(), 4u);
    EXPECT_EQ(gui.seen(MSG_GUI_TALKING)[0].l, 1);
    EXPECT_EQ(g_autoServer.State().runState, autoRunState::RUN_ACTIVE);
    EXPECT_EQ(count("AutoProvision Begin >>>\n"), 1u);

    // A call that outlasts the hour: refused, and the run state stays as it was.
    autoServerSeam::Reset(g_autoServer, stateWith(autoRunState::RUN_PNP_WAIT));
    m_nCallEndsAt = clock.monotonicMs() + 4000000;
    t0 = clock.monotonicMs();
    EXPECT_EQ(g_autoServer.BeginRun(), 0);
    EXPECT_EQ(clock.monotonicMs() - t0, 3600000);
    EXPECT_EQ(count("Talking..., Skipped\n"), 1u);
    EXPECT_EQ(g_autoServer.State().runState, autoRunState::RUN_PNP_WAIT);
    EXPECT_EQ(count("AutoProvision Begin >>>\n"), 1u);
}

TEST_F(RunTest, MissingGuiCostsThirtySecondsThenCountsAsIdle) {
    int64_t t0 = clock.monotonicMs();
    g_autoServer.NotifyGuiUpgrade(1, true);
    EXPECT_EQ(clock.monotonicMs() - t0, 30000);
    EXPECT_EQ(count("GUI isn't runing, sleep 1s!\n"), 30u);
    EXPECT_EQ(g_autoServer.IsTalking(), 0);
}

TEST_F(RunTest, EndRunReportsTheResult) {
    start(gui);
    kobSetProfileInt(kSystemIni, "Redirect", "bEnable", 1);
    struct {
        const char* name;
        autoRunState runState;
        bool broadcast;
        int result;
        int endNotices;        // 0xb000c sent
        int redirectState;     // "/tmp/Redirect" afterwards, 0 = untouched
        int redirectEnable;    // [Redirect] bEnable afterwards
        long broadcastW;       // 0 = no 0x10201
    } cases[] = {
        {"pnp wait", autoRunState::RUN_PNP_WAIT, true, 1, 0, 0, 1, 0},
        {"failure", autoRunState::RUN_ACTIVE, false, 0, 1, 1, 1, 0},
        {"failure broadcast", autoRunState::RUN_ACTIVE, true, 0, 1, 1, 1, -1},
        {"success broadcast", autoRunState::RUN_ACTIVE, true, 1, 1, 2, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(root.host("/tmp/Redirect").c_str());
        size_t notices = gui.seen(MSG_GUI_UPGRADE_END).size();
        size_t broadcasts = gui.seen(MSG_RUN_RESULT).size();
        autoServerState state = stateWith(c.runState);
        state.needBroadcast = c.broadcast;
        autoServerSeam::Reset(g_autoServer, state);
        EXPECT_EQ(g_autoServer.EndRun(c.result), 1);
        EXPECT_EQ(gui.seen(MSG_GUI_UPGRADE_END).size() - notices, static_cast<size_t>(c.endNotices));
        if (c.endNotices) {  // the last notice carries the result and no pending reboot
            EXPECT_EQ(static_cast<long>(gui.seen(MSG_GUI_UPGRADE_END).back().w), c.result);
            EXPECT_EQ(gui.seen(MSG_GUI_UPGRADE_END).back().l, 0);
        }
        EXPECT_EQ(kobGetProfileInt("/tmp/Redirect", "Redirect", "State", 0), c.redirectState);
        EXPECT_EQ(kobGetProfileInt(kSystemIni, "Redirect", "bEnable", -1), c.redirectEnable);
        bool pnpWait = c.runState == autoRunState::RUN_PNP_WAIT;
        EXPECT_EQ(g_autoServer.State().poweronState,
                  pnpWait ? autoPoweronState::POWERON_NONE : autoPoweronState::POWERON_DONE);
        EXPECT_EQ(g_autoServer.State().runState, pnpWait ? autoRunState::RUN_PNP_WAIT : autoRunState::RUN_IDLE);
        // Posted broadcasts arrive on the GUI's loop a moment later: a synchronous probe
        // queues behind them.
        g_autoServer.IsTalking();
        EXPECT_EQ(gui.seen(MSG_RUN_RESULT).size() - broadcasts, c.broadcastW ? 1u : 0u);
        if (c.broadcastW) {
            EXPECT_EQ(static_cast<long>(gui.seen(MSG_RUN_RESULT).back().w), c.broadcastW);
        }
    }
    EXPECT_TRUE(has("Wait for pnp request\n"));
}

TEST_F(RunTest, RebootSequenceWaitsForSipUnregister) {
    start(gui);
    struct {
        int unregister;
        int64_t sleptMs;  // flush 5 s + watchdog 10 s + the unregister delay
        size_t unregisterBroadcasts;
    } cases[] = {{0, 15000, 0}, {2, 17000, 1}, {2147483647, 15000 + int64_t(INT_MAX / 1000) * 1000, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.unregister);
        kobSetProfileInt(kSystemIni, "sipServerOptions", "UnregisterOnReboot", c.unregister);
        size_t before = gui.seen(MSG_SIP_UNREGISTER).size();
        int reboots = device.reboots();
        autoServerState state = stateWith(autoRunState::RUN_ACTIVE);
        state.needReboot = true;
        autoServerSeam::Reset(g_autoServer, state);
        int64_t t0 = clock.monotonicMs();
        EXPECT_EQ(g_autoServer.EndRun(1), 1);
        EXPECT_EQ(device.reboots() - reboots, 1);
        EXPECT_EQ(clock.monotonicMs() - t0, c.sleptMs);
        // The reboot comes only after the flush, the unregister delay and the watchdog's 10 s.
        EXPECT_EQ(device.m_vAtMs.back() - t0, c.sleptMs);
        g_autoServer.IsTalking();
        EXPECT_EQ(gui.seen(MSG_SIP_UNREGISTER).size() - before, c.unregisterBroadcasts);
        EXPECT_TRUE(has("Sip unregister need delay " + std::to_string(c.unregister) + "s !\n"));
    }
    // A pending reboot sends no end notice.
    EXPECT_TRUE(gui.seen(MSG_GUI_UPGRADE_END).empty());

    // A call that never ends prevents the reboot; the flag stays for the next run.
    m_nCallEndsAt = clock.monotonicMs() + 10000000;
    int reboots = device.reboots();
    EXPECT_EQ(g_autoServer.RebootAfterRun(), 0);
    EXPECT_EQ(device.reboots(), reboots);
    EXPECT_TRUE(g_autoServer.State().needReboot);
}

// The local file runs without BeginRun; the start notice of its changed file still gets
// its end notice, also when the file arrives during the plug-and-play wait.
TEST_F(RunTest, LocalFileRunsWithoutBracketAndEndsItsGuiNotice) {
    start(gui);
    root.write("/tmp/xxx.cfg", "#!version:1.0.0.1\nlocal_time.ntp_server1 = ntp.local\n");
    msgObject msg(MSG_ZAPR_LOCAL_FILE, 0, 0);
    EXPECT_EQ(g_autoServer.OnMessage(msg), 1);
    EXPECT_EQ(kobGetProfileString(kSystemIni, "Time", "NtpServer1", ""), "ntp.local");
    EXPECT_TRUE(has("Upgrade finished [OK]\n"));
    EXPECT_EQ(kobGetProfileInt("/tmp/Redirect", "Redirect", "State", 0), 2);
    EXPECT_EQ(g_autoServer.State().poweronState, autoPoweronState::POWERON_DONE);
    EXPECT_TRUE(g_autoServer.State().resultReady);
    EXPECT_TRUE(has("Autoprovision End >>>\n"));
    EXPECT_FALSE(has("AutoProvision Begin >>>\n"));
    g_autoServer.IsTalking();
    EXPECT_EQ(gui.seen(MSG_GUI_UPGRADE_BEGIN).size(), 1u) << "the changed file announces the upgrade";
    ASSERT_EQ(gui.seen(MSG_GUI_UPGRADE_END).size(), 1u);
    EXPECT_EQ(gui.seen(MSG_GUI_UPGRADE_END)[0].w, 1);

    // Forced: the same file again is applied although its digest did not change.
    kobSetProfileString(kSystemIni, "Time", "NtpServer1", "changed");
    autoServerSeam::Reset(g_autoServer, stateWith(autoRunState::RUN_PNP_WAIT));
    EXPECT_EQ(g_autoServer.OnMessage(msg), 1);
    EXPECT_EQ(kobGetProfileString(kSystemIni, "Time", "NtpServer1", ""), "ntp.local");
    EXPECT_EQ(g_autoServer.State().runState, autoRunState::RUN_PNP_WAIT);
    g_autoServer.IsTalking();
    EXPECT_EQ(gui.seen(MSG_GUI_UPGRADE_BEGIN).size(), 2u);
    EXPECT_EQ(gui.seen(MSG_GUI_UPGRADE_END).size(), 2u);

    // A file that cannot be read announces nothing and ends nothing.
    root.write("/tmp/xxx.cfg", "");
    autoServerSeam::Reset(g_autoServer);
    EXPECT_EQ(g_autoServer.OnMessage(msg), 1);
    g_autoServer.IsTalking();
    EXPECT_EQ(gui.seen(MSG_GUI_UPGRADE_BEGIN).size(), 2u);
    EXPECT_EQ(gui.seen(MSG_GUI_UPGRADE_END).size(), 2u);
}

// A reload whose map is broken or has no root keeps the map in use.
TEST_F(RunTest, TranslatorReloadKeepsTheMapWhenTheNewOneFails) {
    for (const char* text : {"<zaproTranslator><cfg>", "<otherRoot/>"}) {
        SCOPED_TRACE(text);
        root.write("/config/zaproTranslator.xml", text);
        autoServerObject::LoadTranslator();
        EXPECT_TRUE(has("Load return 0\n"));
        zaproItem item;
        EXPECT_TRUE(zaproTranslator::getInstance()->lookupItem("local_time.ntp_server1", item));
        EXPECT_EQ(item.key, "NtpServer1");
    }
}

// A launch that is refused leaves the service as it found it: no run state left at
// "running", no power-on step taken, no broadcast waiting for some later run, and nothing
// said to the GUI.
TEST_F(RunTest, RefusedLaunchesLeaveTheStateAsFound) {
    start(gui);
    const autoRunState IDLE = autoRunState::RUN_IDLE, WAIT = autoRunState::RUN_PNP_WAIT;
    struct {
        const char* name;
        int byZeroMode;
        autoRunState before;
        UINT id;
        WPARAM w;
        bool tr069;
        bool longCall;
    } cases[] = {
        {"start before the first run", 0, IDLE, MSG_ZAPR_START, 0, false, false},
        {"network change during the pnp wait", 0, WAIT, MSG_NET_CHANGED, 0, false, false},
        {"update before the first run", 0, IDLE, MSG_ZAPR_UPDATE, 0, false, false},
        {"-byzero start", 1, IDLE, MSG_ZAPR_START, 0, false, false},
        {"-byzero network change", 1, IDLE, MSG_NET_CHANGED, 0, false, false},
        {"broadcast run before the first run", 0, IDLE, MSG_ZAPR_BROADCAST_RUN, 0, false, false},
        {"broadcast run, TR-069 blocks", 0, IDLE, MSG_ZAPR_BROADCAST_RUN, 0, true, false},
        {"broadcast URL run, call outlasts the hour", 0, IDLE, MSG_ZAPR_BROADCAST_RUN, 1, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        autoServerSeam::Reset(g_autoServer, stateWith(c.before));
        byZero = c.byZeroMode;
        kobSetProfileInt(kSystemIni, "zapro_enable", "tr069_disable_zapro_start", c.tr069 ? 1 : 0);
        kobSetProfileInt("/config/TR069/tr069.ini", "ManagementServer", "EnableTR069", c.tr069 ? 1 : 0);
        m_nCallEndsAt = c.longCall ? clock.monotonicMs() + 4000000 : 0;
        msgObject msg(c.id, c.w, 0);
        g_autoServer.OnMessage(msg);
        byZero = 0;
        autoServerState after = g_autoServer.State();
        EXPECT_EQ(after.runState, c.before);
        EXPECT_EQ(after.poweronState, autoPoweronState::POWERON_NONE);
        EXPECT_FALSE(after.needBroadcast);
        EXPECT_FALSE(after.resultReady);
    }
    g_autoServer.IsTalking();
    EXPECT_TRUE(gui.seen(MSG_GUI_UPGRADE_BEGIN).empty());
    EXPECT_TRUE(gui.seen(MSG_GUI_UPGRADE_END).empty());
}

TEST_F(RunTest, NetworkWaitHasA120SecondBudget) {
    if (!s_bNetns) GTEST_SKIP() << "no network namespace";
    ASSERT_TRUE(setLink("down"));
    int64_t t0 = clock.monotonicMs();
    EXPECT_EQ(autoLauncher::WaitNetworkReady(), 0);
    EXPECT_EQ(clock.monotonicMs() - t0, 120000);
    EXPECT_TRUE(has("Network not ready, skip upgrade\n"));
    EXPECT_EQ(count("Wait network for upgrade\n"), 120u);

    // The link comes up after five seconds of waiting: the wait ends then.
    int sleeps = 0;
    clock.onSleep = [&] {
        if (++sleeps == 5) setLink("up");
    };
    t0 = clock.monotonicMs();
    EXPECT_EQ(autoLauncher::WaitNetworkReady(), 1);
    clock.onSleep = nullptr;
    EXPECT_EQ(clock.monotonicMs() - t0, 5000);
    ASSERT_TRUE(setLink("up"));
}

// Which server a run asks, by url_priority, bEnablePoweron, whether a run has finished
// since start, and whether DHCP offers a URL.
TEST_F(RunTest, LaunchByPriorityChoosesTheSource) {
    if (!s_bNetns) GTEST_SKIP() << "no network namespace";
    provisionSite site;
    ASSERT_TRUE(serve(site, {"conf", "dhcp"}, "conf"));
    const std::string dhcpHex = hexOf(site.url("/dhcp/"));

    const autoPoweronState NONE = autoPoweronState::POWERON_NONE, ADMITTED = autoPoweronState::POWERON_ADMITTED,
                           DONE = autoPoweronState::POWERON_DONE;
    struct {
        const char* name;
        int priority;
        int poweron;
        autoPoweronState state;  // of the service when the launch starts
        bool dhcp;
        int result;
        const char* asked;  // directories requested, in order
    } cases[] = {
        {"first run, poweron off: nothing", 0, 0, NONE, false, 0, ""},
        {"first run, poweron on", 0, 1, NONE, false, 1, "conf"},
        {"first run, DHCP", 0, 0, NONE, true, 1, "dhcp"},
        {"later run", 0, 0, DONE, false, 1, "conf"},
        {"DHCP first wins", 0, 1, DONE, true, 1, "dhcp"},
        {"config first, not allowed yet", 1, 0, NONE, true, 1, "dhcp"},
        {"config first", 1, 0, DONE, true, 1, "conf"},
        {"config first, run admitted before the first ended", 1, 0, ADMITTED, true, 1, "conf"},
        {"config first, not allowed, no DHCP", 1, 0, NONE, false, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kobSetProfileInt(kSystemIni, "AutoProvision", "url_priority", c.priority);
        kobSetProfileInt(kSystemIni, "AutoProvision", "bEnablePoweron", c.poweron);
        root.write("/tmp/plovant_dhcp_options", c.dhcp ? "[DHCP]\n66 = " + dhcpHex + "\n" : "[DHCP]\n");
        size_t mark = site.mark();
        EXPECT_EQ(autoLauncher::LaunchByPriority(c.state), c.result);
        EXPECT_EQ(site.dirsSince(mark), c.asked);
    }
}

// 0x2002 after the power-on run: the DHCP options serve, the user's option first, only
// when they are enabled and the network is configured by DHCP.
TEST_F(RunTest, NetworkChangeRunsFromTheDhcpOptions) {
    if (!s_bNetns) GTEST_SKIP() << "no network namespace";
    provisionSite site;
    ASSERT_TRUE(serve(site, {"sys", "user"}));
    const std::string options = "[DHCP]\n150 = " + hexOf(site.url("/user/")) + "\n66 = " + hexOf(site.url("/sys/")) + "\n";
    root.write("/tmp/plovant_dhcp_options", options);
    struct {
        const char* name;
        const char* userOption;  // listUserOptions
        int enabled;             // bEnableDHCPOption
        int networkType;         // 0 = DHCP
        const char* asked;
    } cases[] = {
        {"system option 66", "", 1, 0, "sys"},
        {"the user's option first", "150", 1, 0, "user"},
        {"a user option the server does not offer", "151", 1, 0, "sys"},
        {"DHCP options off", "150", 0, 0, ""},
        {"static network", "150", 1, 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kobSetProfileString(kSystemIni, "AutoProvision", "listUserOptions", c.userOption);
        kobSetProfileInt(kSystemIni, "AutoProvision", "bEnableDHCPOption", c.enabled);
        kobSetProfileInt(kSystemIni, "Network", "nType", c.networkType);
        autoServerSeam::Reset(g_autoServer, stateWith(autoRunState::RUN_IDLE, autoPoweronState::POWERON_DONE));
        size_t mark = site.mark();
        size_t ok = count("Upgrade finished [OK]\n");
        msgObject msg(MSG_NET_CHANGED, 0, 0);
        EXPECT_EQ(g_autoServer.OnMessage(msg), 1);
        EXPECT_EQ(site.dirsSince(mark), c.asked);
        EXPECT_EQ(count("Upgrade finished [OK]\n") - ok, *c.asked ? 1u : 0u);
    }
    EXPECT_EQ(count("Receive network change\n"), std::size(cases));
    EXPECT_EQ(count("User DHCP Option 150 URL\n"), 1u);
}

// The custom local file: kept on the phone and applied after the MAC file, or fetched
// from the server, kept and announced to the configuration service; and IgnoreMac.
TEST_F(RunTest, CustomLocalFileAndIgnoreMac) {
    if (!s_bNetns) GTEST_SKIP() << "no network namespace";
    start(cfg);
    provisionSite site;
    ASSERT_TRUE(serve(site, {"conf"}));
    const std::string mac = kMac;
    const std::string common = "conf/common.cfg", macFile = "conf/" + mac + ".cfg", local = "conf/" + mac + "-local.cfg";
    const std::string phoneLocal = "/config/" + mac + "-local.cfg";
    struct {
        const char* name;
        int protect, sync, ignoreMac;
        bool onServer, onPhone;
        std::vector<std::string> asked;
        const char* timeZone;  // what the local file set, "-" when none applied
        size_t notices;        // 0xd0006 to the configuration service
    } cases[] = {
        {"not protected", 0, 1, 0, true, true, {common, macFile}, "-", 0},
        {"protected: the phone's copy", 1, 0, 0, true, true, {common, macFile}, "phone", 0},
        {"synced: the server's copy, kept and announced", 1, 1, 0, true, false, {common, macFile, local}, "server", 1},
        {"synced, none on the server: the phone's copy", 1, 1, 0, false, true,
         {common, macFile, local, local, local}, "phone", 0},
        {"IgnoreMac: the common file only", 1, 0, 1, true, true, {common}, "-", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kobSetProfileInt(kSystemIni, "AutoProvision", "CustomProtect", c.protect);
        kobSetProfileInt(kSystemIni, "AutoProvision", "CustomSync", c.sync);
        kobSetProfileInt(kSystemIni, "AutoProvision", "IgnoreMac", c.ignoreMac);
        kobSetProfileString(kSystemIni, "Time", "TimeZone", "-");
        ::unlink(root.host(phoneLocal).c_str());
        if (c.onPhone) root.write(phoneLocal, "#!version:1.0.0.1\nlocal_time.time_zone = phone\n");
        if (c.onServer)
            site.put(local, "local_time.time_zone = server");
        else
            site.remove(local);
        size_t mark = site.mark();
        size_t notices = cfg.seen(MSG_CUSTOM_FILE_REFRESHED).size();
        EXPECT_EQ(autoLauncher::UpgradeFromUrl(site.url("/conf/"), nullptr), LAUNCH_FETCHED);
        EXPECT_EQ(site.askedSince(mark), c.asked);
        EXPECT_EQ(kobGetProfileString(kSystemIni, "Time", "TimeZone", ""), c.timeZone);
        ASSERT_EQ(cfg.seen(MSG_CUSTOM_FILE_REFRESHED).size() - notices, c.notices);
        if (c.notices) {
            EXPECT_EQ(cfg.seen(MSG_CUSTOM_FILE_REFRESHED).back().l, 1);
            EXPECT_NE(root.read(phoneLocal).find("time_zone = server"), std::string::npos);
        }
    }
    EXPECT_EQ(count("MAC cfg update invalid\n"), 1u);
}

// "-byzero": 0xb0003 runs from its URL; start, network change, local file and plug-and-play
// are ignored; a launch before the first run has ended is admitted.
TEST_F(RunTest, ByZeroDispatch) {
    if (!s_bNetns) GTEST_SKIP() << "no network namespace";
    provisionSite site;
    ASSERT_TRUE(serve(site, {"conf", "byz"}, "conf"));
    root.write("/tmp/xxx.cfg", "#!version:1.0.0.1\nlocal_time.time_zone = local\n");
    struct {
        const char* name;
        UINT id;
        std::string payload;  // empty: none
        const char* asked;
        bool runs;
    } cases[] = {
        {"0xb0003 runs from its URL", MSG_ZAPR_URL_BYZERO, site.url("/byz/"), "byz", true},
        {"start ignored", MSG_ZAPR_START, "", "", false},
        {"network change ignored", MSG_NET_CHANGED, "", "", false},
        {"local file ignored", MSG_ZAPR_LOCAL_FILE, "", "", false},
        {"plug-and-play answer ignored", MSG_PNP_ANSWER, site.url("/byz/"), "", false},
        {"update before the first run admitted", MSG_ZAPR_UPDATE, "", "conf", true},
    };
    byZero = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        autoServerSeam::Reset(g_autoServer);
        size_t mark = site.mark();
        size_t ends = count("Autoprovision End >>>\n");
        msgObject msg = c.payload.empty() ? msgObject(c.id, 0, 0) : messageWith(c.id, 0, 0, c.payload);
        g_autoServer.OnMessage(msg);
        EXPECT_EQ(site.dirsSince(mark), c.asked);
        EXPECT_EQ(count("Autoprovision End >>>\n") - ends, c.runs ? 1u : 0u);
        EXPECT_EQ(g_autoServer.State().poweronState,
                  c.runs ? autoPoweronState::POWERON_DONE : autoPoweronState::POWERON_NONE);
        EXPECT_EQ(g_autoServer.State().runState, autoRunState::RUN_IDLE);
    }
    byZero = 0;
    EXPECT_EQ(kobGetProfileString(kSystemIni, "Time", "TimeZone", "-"), "-");
    EXPECT_TRUE(has("-bzero, not update by DHCP!!\n"));
}

// 0xb0001 with lParam 2: a run, then the reboot, and no end notice before it.
TEST_F(RunTest, UpdateWithRebootRunsThenReboots) {
    if (!s_bNetns) GTEST_SKIP() << "no network namespace";
    provisionSite site;
    ASSERT_TRUE(serve(site, {"conf"}, "conf"));
    kobSetProfileInt(kSystemIni, "AutoProvision", "url_priority", 1);
    autoServerSeam::Reset(g_autoServer, stateWith(autoRunState::RUN_IDLE, autoPoweronState::POWERON_DONE));
    size_t mark = site.mark();
    msgObject msg(MSG_ZAPR_UPDATE, 0, 2);
    EXPECT_EQ(g_autoServer.OnMessage(msg), 1);
    EXPECT_EQ(site.dirsSince(mark), "conf");
    EXPECT_EQ(kobGetProfileString(kSystemIni, "Time", "NtpServer1", ""), "conf");
    EXPECT_EQ(device.reboots(), 1);
    EXPECT_TRUE(has("Receive update config\n"));
    g_autoServer.IsTalking();
    EXPECT_TRUE(gui.seen(MSG_GUI_UPGRADE_END).empty());
}

TEST_F(RunTest, DhcpOptionPayloads) {
    struct {
        const char* hex;
        bool user;
        const char* url;
    } cases[] = {
        {"0A000001", true, "10.0.0.1"},
        {"C0A80101", true, "192.168.1.1"},
        {"687474703A2F2F682F", true, "http://h/"},  // 'http://h/'
        {"312E32", true, "1.2"},                    // "2E" at an even position: text
        {"12E0", true, "18.224"},                   // "2E" only across a pair: an address
        {"687474703A2F2F682F", false, "http://h/"},
        // Code 1, length 16, then 'http://h/cfg.cfg': the header goes.
        {"0110687474703A2F2F682F6366672E636667", false, "http://h/cfg.cfg"},
        // Length one short of the rest (17) is also a header.
        {"0111687474703A2F2F682F6366672E636667", false, "http://h/cfg.cfg"},
        // 'tftp' behind a header: the inner "ftp" match strips once, "tftp" then starts the text.
        {"010E746674703A2F2F682F782E636667", false, "tftp://h/x.cfg"},
        // A length that does not fit: kept as it is.
        {"0105687474703A2F2F682F", false, "\x01\x05http://h/"},
        // A lone nibble or a non-hex digit names no address.
        {"0A00001", true, ""},
        {"0A0000zz", true, ""},
        // The text ends at its first NUL.
        {"687474703A2F2F6800782F", false, "http://h"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        EXPECT_EQ(c.user ? autoLauncher::UserOptionUrl(c.hex) : autoLauncher::SystemOptionUrl(c.hex), c.url);
    }
}

TEST_F(RunTest, WorkingUrlPlaceholdersAndScheme) {
    if (!s_bNetns) GTEST_SKIP() << "no network namespace";
    kobSetProfileString(kSystemIni, "AutoProvision", "product_name", "Model7");
    struct {
        const char* in;
        std::string out;
    } cases[] = {
        {"10.1.2.3/cfg/", "tftp://10.1.2.3/cfg/"},
        {"10.0.0.1", "tftp://10.0.0.1"},
        {"/tmp/local.cfg", "/tmp/local.cfg"},
        {"http://h/$mac.cfg", std::string("http://h/") + kMac + ".cfg"},
        {"http://h/$PN/$MA/", std::string("http://h/Model7/") + kMac + "/"},
        {"ftp://h/$mac/$PN", std::string("ftp://h/") + kMac + "/Model7"},
    };
    for (const auto& c : cases) EXPECT_EQ(autoLauncher::WorkingUrl(c.in), c.out) << c.in;
}

}  // namespace
