// The service's side of plug-and-play: the answer 0xc0001 reaches the plug-and-play handler
// while the start-up wait runs or after it ended. The service object runs on the test thread
// with a test clock; the GUI, the network service and the plug-and-play thread are loops of
// this process that record what they get; the URL points at a loopback HTTP server.
#include <gtest/gtest.h>

#include "autoServer.h"
#include "log.h"
#include "logSink.h"
#include "netns.h"
#include "platform/settings.h"
#include "recordingLoop.h"
#include "servers.h"
#include "testClock.h"
#include "testRoot.h"
#include "testSeams.h"

namespace {

const char* const kSystemIni = "/config/system/system.ini";

class PnpServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_bNetns = enterPrivateNetwork("02:00:00:a1:b2:c3"); }

    void SetUp() override {
        if (!s_bNetns) GTEST_SKIP() << "no network namespaces";
        settingsSeamReset();
        slogOpen("ZAPR", LOG_MODE_SYSLOG);
        slogAssignLevel(LOG_MOD_ANY, 6);
        root.write(kSystemIni, "[AutoProvision]\nbEnablePNP = 1\nbEnablePoweron = 0\n");
        root.write("/phone/resource/zaproTranslator.xml", readHostFile(sourcePath("resources/zaproTranslator.xml")));
        autoServerObject::LoadTranslator();
        setRunHooks(&g_autoServer);
        ASSERT_TRUE(http.start(site.path()));
        site.write("pnp.cfg", "#!version:1.0.0.1\nlocal_time.ntp_server1 = ntp.pnp\n");
        for (recordingLoop* p : {&gui, &net, &pnp}) ASSERT_TRUE(uCSystemShareHelpergetGlobalObject().LaunchLocalThread(*p));
    }
    void TearDown() override {
        for (recordingLoop* p : {&gui, &net, &pnp}) uCSystemShareHelpergetGlobalObject().ShutdownLocalThread(*p);
        setRunHooks(nullptr);
        slogOpen("ZAPR", 0);
    }

    // The service as it is after start-up: waiting for the answer, or done waiting.
    void fresh(bool waiting) {
        autoServerSeam::Reset(g_autoServer);
        if (waiting) g_autoServer.StartPnpWait(-1);
    }
    int answer(const std::string* url) {
        msgObject msg(MSG_PNP_ANSWER, 0, 0);
        if (url) msg.SetExtraData(url->c_str(), url->size() + 1);
        return g_autoServer.OnMessage(msg);
    }
    // Posted messages have reached the loops: a synchronous probe queues behind them.
    void settle() {
        for (const char* name : {"app_PnpManger", "app_hxPhone"}) msgSendMsgToThread(msgGetThreadByName(name), 0x7fff, 0, 0);
    }

    static bool s_bNetns;
    testRoot root;
    logSink sink{root.host("/dev/log")};
    testClock clock;
    tempDir site;
    httpServer http;
    recordingLoop gui{"app_hxPhone", [](const msgObject&) -> LRESULT { return 1; }};
    recordingLoop net{"netServer", [](const msgObject& m) -> LRESULT { return m.message == 0x2012 ? 1 : 0; }};
    recordingLoop pnp{"app_PnpManger"};
};
bool PnpServiceTest::s_bNetns = false;

TEST_F(PnpServiceTest, AnswerDuringAndAfterTheStartUpWait) {
    const std::string good = http.url("/pnp.cfg");
    const std::string missing = http.url("/missing.cfg");
    struct answerCase {
        const char* name;
        bool waiting;
        const std::string* url;
        bool fetched;     // pnp.cfg downloaded and applied
        bool fallback;    // LaunchByPriority after the URL
        bool reported;    // the run reached EndRun
        int guiEnd;       // wParam of the GUI's end notice, -1 none
    };
    const answerCase cases[] = {
        {"waiting, good URL", true, &good, true, false, true, 1},
        {"waiting, URL fails", true, &missing, false, true, true, 0},
        {"waiting, no URL", true, nullptr, false, true, true, 0},
        {"late, good URL", false, &good, true, false, true, 1},
        {"late, URL fails", false, &missing, false, false, true, 0},
        {"late, no URL", false, nullptr, false, false, false, 0},
    };
    for (const answerCase& c : cases) {
        SCOPED_TRACE(c.name);
        root.write(kSystemIni, "[AutoProvision]\nbEnablePNP = 1\nbEnablePoweron = 0\n");  // nothing applied yet
        sink.clear();
        size_t requests = http.requests().size();
        size_t used = pnp.seen(0xb0002).size();
        size_t ends = gui.seen(0xb000c).size();
        fresh(c.waiting);

        EXPECT_EQ(answer(c.url), 1);
        settle();
        sink.drain();
        EXPECT_TRUE(sink.has("Receive Pnp request\n"));
        EXPECT_EQ(sink.has("Get URL from PNP OK\n"), c.waiting && c.url);
        EXPECT_EQ(sink.has("PNP URL empty\n"), c.url == nullptr);
        EXPECT_EQ(sink.has("*** Launch DHCP Upgrade\n"), c.fallback);
        EXPECT_EQ(http.requests().size() > requests, c.url != nullptr);
        EXPECT_EQ(kobGetProfileString(kSystemIni, "Time", "NtpServer1", "") == "ntp.pnp", c.fetched);
        EXPECT_EQ(sink.has("Autoprovision End >>>\n"), c.reported);
        // A used answer frees the plug-and-play thread; an empty late one ends without a report.
        EXPECT_EQ(pnp.seen(0xb0002).size() - used, c.reported ? 1u : 0u);
        EXPECT_EQ(g_autoServer.State().poweronState,
                  c.reported ? autoPoweronState::POWERON_DONE : autoPoweronState::POWERON_NONE);
        EXPECT_EQ(g_autoServer.State().runState, autoRunState::RUN_IDLE);
        ASSERT_EQ(gui.seen(0xb000c).size() - ends, 1u);
        EXPECT_EQ(gui.seen(0xb000c).back().w, c.guiEnd);
    }
}

}  // namespace
