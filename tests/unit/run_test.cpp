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

class RunTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_bNetns = enterPrivateNetwork("02:00:00:a1:b2:c3"); }

    void SetUp() override {
        settingsResetForTests();
        slogOpen("ZAPR", LOG_MODE_SYSLOG);
        slogAssignLevel(LOG_MOD_ANY, 6);
        root.write(kSystemIni, "[AutoProvision]\nstrCommName = common.cfg\n");
        root.write("/phone/resource/zaproTranslator.xml", readSource("resources/zaproTranslator.xml"));
        autoServerObject::LoadTranslator();
        setRunHooks(&g_autoServer);
        g_autoServer.m_nRunState = 0;
        g_autoServer.m_nPoweronState = 0;
        g_autoServer.m_bNeedReboot = 0;
        g_autoServer.m_bResultReady = 0;
        g_autoServer.m_bNeedBroadcast = 0;
    }
    void TearDown() override {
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

    size_t count(const std::string& text) {
        sink.drain();
        size_t n = 0;
        for (const std::string& r : sink.records())
            if (r.find(text) != std::string::npos) ++n;
        return n;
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
                     if (m.message != 0x30007) return 1;
                     return clock.monotonicMs() < m_nCallEndsAt.load() ? 0 : 1;
                 }};
    recordingLoop net{"netServer", [](const msgObject& m) -> LRESULT { return m.message == 0x2012 ? 1 : 0; }};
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
    EXPECT_EQ(gui.seen(0x30007).size(), 4u);
    EXPECT_EQ(gui.seen(0x30007)[0].l, 1);
    EXPECT_EQ(g_autoServer.m_nRunState, 1);
    EXPECT_EQ(count("AutoProvision Begin >>>\n"), 1u);

    // A call that outlasts the hour: refused, and the run state stays as it was.
    g_autoServer.m_nRunState = 2;
    m_nCallEndsAt = clock.monotonicMs() + 4000000;
    t0 = clock.monotonicMs();
    EXPECT_EQ(g_autoServer.BeginRun(), 0);
    EXPECT_EQ(clock.monotonicMs() - t0, 3600000);
    EXPECT_EQ(count("Talking..., Skipped\n"), 1u);
    EXPECT_EQ(g_autoServer.m_nRunState, 2);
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
        int runState;
        int broadcast;
        int result;
        int endNotices;        // 0xb000c sent
        int redirectState;     // "/tmp/Redirect" afterwards, 0 = untouched
        int redirectEnable;    // [Redirect] bEnable afterwards
        long broadcastW;       // 0 = no 0x10201
    } cases[] = {
        {"pnp wait", 2, 1, 1, 0, 0, 1, 0},
        {"failure", 1, 0, 0, 1, 1, 1, 0},
        {"failure broadcast", 1, 1, 0, 1, 1, 1, -1},
        {"success broadcast", 1, 1, 1, 1, 2, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(root.host("/tmp/Redirect").c_str());
        size_t notices = gui.seen(0xb000c).size();
        size_t broadcasts = gui.seen(0x10201).size();
        g_autoServer.m_nRunState = c.runState;
        g_autoServer.m_nPoweronState = 0;
        g_autoServer.m_bNeedBroadcast = c.broadcast;
        EXPECT_EQ(g_autoServer.EndRun(c.result), 1);
        EXPECT_EQ(gui.seen(0xb000c).size() - notices, static_cast<size_t>(c.endNotices));
        if (c.endNotices) {  // the last notice carries the result and no pending reboot
            EXPECT_EQ(static_cast<long>(gui.seen(0xb000c).back().w), c.result);
            EXPECT_EQ(gui.seen(0xb000c).back().l, 0);
        }
        EXPECT_EQ(kobGetProfileInt("/tmp/Redirect", "Redirect", "State", 0), c.redirectState);
        EXPECT_EQ(kobGetProfileInt(kSystemIni, "Redirect", "bEnable", -1), c.redirectEnable);
        EXPECT_EQ(g_autoServer.m_nPoweronState, c.runState == 2 ? 0 : 2);
        EXPECT_EQ(g_autoServer.m_nRunState, c.runState == 2 ? 2 : 0);
        // Posted broadcasts arrive on the GUI's loop a moment later: a synchronous probe
        // queues behind them.
        g_autoServer.IsTalking();
        EXPECT_EQ(gui.seen(0x10201).size() - broadcasts, c.broadcastW ? 1u : 0u);
        if (c.broadcastW) {
            EXPECT_EQ(static_cast<long>(gui.seen(0x10201).back().w), c.broadcastW);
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
        size_t before = gui.seen(0x1000a).size();
        int reboots = device.reboots();
        g_autoServer.m_nRunState = 1;
        g_autoServer.m_bNeedReboot = 1;
        int64_t t0 = clock.monotonicMs();
        EXPECT_EQ(g_autoServer.EndRun(1), 1);
        EXPECT_EQ(device.reboots() - reboots, 1);
        EXPECT_EQ(clock.monotonicMs() - t0, c.sleptMs);
        // The reboot comes only after the flush, the unregister delay and the watchdog's 10 s.
        EXPECT_EQ(device.m_vAtMs.back() - t0, c.sleptMs);
        g_autoServer.IsTalking();
        EXPECT_EQ(gui.seen(0x1000a).size() - before, c.unregisterBroadcasts);
        EXPECT_TRUE(has("Sip unregister need delay " + std::to_string(c.unregister) + "s !\n"));
    }
    // A pending reboot sends no end notice.
    EXPECT_TRUE(gui.seen(0xb000c).empty());

    // A call that never ends prevents the reboot; the flag stays for the next run.
    m_nCallEndsAt = clock.monotonicMs() + 10000000;
    int reboots = device.reboots();
    EXPECT_EQ(g_autoServer.RebootAfterRun(), 0);
    EXPECT_EQ(device.reboots(), reboots);
    EXPECT_EQ(g_autoServer.m_bNeedReboot, 1);
}

TEST_F(RunTest, LocalFileRunsWithoutBracketOrGuiNotice) {
    start(gui);
    root.write("/tmp/xxx.cfg", "#!version:1.0.0.1\nlocal_time.ntp_server1 = ntp.local\n");
    msgObject msg(MSG_ZAPR_LOCAL_FILE, 0, 0);
    EXPECT_EQ(g_autoServer.OnMessage(msg), 1);
    EXPECT_EQ(kobGetProfileString(kSystemIni, "Time", "NtpServer1", ""), "ntp.local");
    EXPECT_TRUE(has("Upgrade finished [OK]\n"));
    EXPECT_EQ(kobGetProfileInt("/tmp/Redirect", "Redirect", "State", 0), 2);
    EXPECT_EQ(g_autoServer.m_nPoweronState, 2);
    EXPECT_EQ(g_autoServer.m_bResultReady, 1);
    EXPECT_TRUE(has("Autoprovision End >>>\n"));
    EXPECT_FALSE(has("AutoProvision Begin >>>\n"));
    g_autoServer.IsTalking();
    EXPECT_TRUE(gui.seen(0xb000c).empty());
    EXPECT_TRUE(gui.seen(0xb000b).size() == 1u) << "the changed file announces the upgrade";

    // Forced: the same file again is applied although its digest did not change.
    kobSetProfileString(kSystemIni, "Time", "NtpServer1", "changed");
    EXPECT_EQ(g_autoServer.OnMessage(msg), 1);
    EXPECT_EQ(kobGetProfileString(kSystemIni, "Time", "NtpServer1", ""), "ntp.local");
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
    start(gui);
    start(net);
    tempDir site;
    for (const char* dir : {"conf", "dhcp"}) {
        ASSERT_EQ(::mkdir(site.file(dir).c_str(), 0755), 0);
        site.write(std::string(dir) + "/common.cfg", "#!version:1.0.0.1\nlocal_time.ntp_server1 = " + std::string(dir) + "\n");
        site.write(std::string(dir) + "/" + kMac + ".cfg", "#!version:1.0.0.1\nlocal_time.ntp_server2 = " + std::string(dir) + "\n");
    }
    httpServer http;
    ASSERT_TRUE(http.start(site.path()));
    std::string dhcpHex;
    for (unsigned char c : http.url("/dhcp/")) {
        char b[3];
        std::snprintf(b, sizeof b, "%02X", c);
        dhcpHex += b;
    }
    kobSetProfileString(kSystemIni, "AutoProvision", "strServerURL", http.url("/conf/").c_str());

    struct {
        const char* name;
        int priority;
        int poweron;
        int finished;  // m_nPoweronState
        bool dhcp;
        int result;
        const char* asked;  // directories requested, in order
    } cases[] = {
        {"first run, poweron off: nothing", 0, 0, 0, false, 0, ""},
        {"first run, poweron on", 0, 1, 0, false, 1, "conf"},
        {"first run, DHCP", 0, 0, 0, true, 1, "dhcp"},
        {"later run", 0, 0, 2, false, 1, "conf"},
        {"DHCP first wins", 0, 1, 2, true, 1, "dhcp"},
        {"config first, not allowed yet", 1, 0, 0, true, 1, "dhcp"},
        {"config first", 1, 0, 2, true, 1, "conf"},
        {"config first, run admitted before the first ended", 1, 0, 1, true, 1, "conf"},
        {"config first, not allowed, no DHCP", 1, 0, 0, false, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kobSetProfileInt(kSystemIni, "AutoProvision", "url_priority", c.priority);
        kobSetProfileInt(kSystemIni, "AutoProvision", "bEnablePoweron", c.poweron);
        root.write("/tmp/plovant_dhcp_options", c.dhcp ? "[DHCP]\n66 = " + dhcpHex + "\n" : "[DHCP]\n");
        g_autoServer.m_nPoweronState = c.finished;
        size_t before = http.requests().size();
        EXPECT_EQ(autoLauncher::LaunchByPriority(), c.result);
        std::string asked;
        std::vector<std::string> requests = http.requests();
        for (size_t i = before; i < requests.size(); ++i) {
            std::smatch m;
            if (std::regex_search(requests[i], m, std::regex(R"(GET /(\w+)/)")) && asked.find(m[1]) == std::string::npos)
                asked += (asked.empty() ? "" : ",") + m[1].str();
        }
        EXPECT_EQ(asked, c.asked);
    }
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
