// The real daemon and the control tool as separate processes, in a temporary phone root
// and a network namespace of the test's own.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <regex>
#include <set>
#include <unistd.h>

#include "busPeer.h"
#include "logSink.h"
#include "netns.h"
#include "process.h"
#include "rawDatagram.h"
#include "testRoot.h"

namespace {

// Each test gets a fresh fixture, so phone root, log sink and daemon handle are never shared
// between tests; only the namespace result is. A test prepares files in root, starts the daemon,
// drives it with ctl and reads back the log, the exit status and the files left behind. Peers are
// locals of the test body and so are destroyed before these members.
class DaemonTest : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite. The result is static because every test has
    // its own fixture object, and a failure here makes SetUp skip each test rather than fail it.
    static void SetUpTestSuite() { s_bNetns = enterPrivateNetwork("02:11:22:33:44:55"); }

    void SetUp() override {
        if (!s_bNetns) GTEST_SKIP() << "no network namespace";
        ASSERT_TRUE(sink.ok());
        // Daemon, control tool and peers all receive this root, which is how they meet on the same
        // message bus.
        env = {"ZAPR_ROOT=" + root.dir()};
        // Level 6 lets the info lines through that many tests wait for. A test that writes its own
        // system.ini replaces this file and has to set the level again.
        root.write("/config/system/system.ini", "[sipServerOptions]\nnLogLevel = 6\n");
    }

    // Started and serving: its endpoint is on the bus.
    bool startDaemon(const std::vector<std::string>& args) { return ::startDaemon(daemon, root, args, env); }
    int ctl(const std::vector<std::string>& args, std::string* out = nullptr) { return runZaprctl(args, env, out); }
    // Each reply is "message id=answer", such as "0x30007=1". What the peer received can be read
    // from "/<name>.log" in the root; the caller owns the process handle and must keep it alive
    // while the daemon needs the answers.
    bool startPeer(childProcess& peer, const std::string& name, const std::vector<std::string>& replies) {
        return startBusPeer(peer, root, name, replies, env, "/" + name + ".log", "/" + name + ".out");
    }

    // The tool's own status is dropped: what counts is the daemon's exit status, awaited for at
    // most 10 seconds. Tests expect 0.
    int stopDaemon() {
        ctl({"stop"});
        return daemon.wait(10000);
    }

    static bool s_bNetns;
    testRoot root;
    // Must stay declared after root: members are initialized in declaration order and this
    // initializer calls root.host().
    logSink sink{root.host("/dev/log")};
    std::vector<std::string> env;
    childProcess daemon;
};
bool DaemonTest::s_bNetns = false;

// Ends at the opening parenthesis so that the match does not depend on the build text after it.
const char kUsageStart[] = "Usage: ZAPR version:1.0.0.0-Release build:(";

TEST_F(DaemonTest, StartRemovesTemporariesOfCutOffWrites) {
    root.write("/config/system/system.ini.tmpQ1w2E3", "[AutoProvision]\nhalf");
    root.write("/config/user/user.ini.tmpR4t5Y6", "half");
    // There is no polling after this: the temporaries must already be gone when the endpoint
    // appears on the bus.
    ASSERT_TRUE(startDaemon({}));
    EXPECT_FALSE(root.exists("/config/system/system.ini.tmpQ1w2E3"));
    EXPECT_FALSE(root.exists("/config/user/user.ini.tmpR4t5Y6"));
    EXPECT_TRUE(root.exists("/config/system/system.ini"));
    EXPECT_EQ(stopDaemon(), 0);
}

// Phones of a site that power up together must not all pick the same weekly run time.
TEST_F(DaemonTest, PhonesStartedTogetherSpreadTheirWeeklyRuns) {
    // The window covers nearly the whole day, so phones choosing independently are unlikely to
    // land on the same minute.
    const std::string weekly =
        "[AutoProvision]\nbEnableWeekly = 1\nstrWeeklyMask = 0123456\nstrWeeklyBeginTime = 00:00\n"
        "strWeeklyEndTime = 23:59\n[sipServerOptions]\nnLogLevel = 6\n";
    // Destroyed in reverse order: the processes first, then the sinks, then the roots that hold
    // the sinks' paths.
    std::vector<std::unique_ptr<testRoot>> roots;
    std::vector<std::unique_ptr<logSink>> sinks;
    std::vector<std::unique_ptr<childProcess>> phones;
    for (int i = 0; i < 4; ++i) {
        roots.push_back(std::make_unique<testRoot>());
        roots[i]->write("/config/system/system.ini", weekly);
        // Gives the phones the addresses 020000000000 to 020000000003; apart from the root
        // directory, this is the only difference between their setups.
        roots[i]->write("/tmp/.mac", "02000000000" + std::to_string(i));
        roots[i]->write("/tmp/.clock_trusted", "1");
        sinks.push_back(std::make_unique<logSink>(roots[i]->host("/dev/log")));
    }
    // A separate loop, so that every root and sink is ready before the first phone starts and the
    // starts lie close together.
    for (int i = 0; i < 4; ++i) {
        phones.push_back(std::make_unique<childProcess>());
        ASSERT_TRUE(phones[i]->start({buildPath("autoServer")}, "/dev/null", {"ZAPR_ROOT=" + roots[i]->dir()}));
    }
    std::set<std::string> times;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(sinks[i]->waitFor("Weekly Zapro will active at : ")) << sinks[i]->all();
        for (const std::string& r : sinks[i]->records()) {
            size_t at = r.find("Weekly Zapro will active at : ");
            // Only the text from the marker on is kept; whatever precedes it in a record would
            // make equal times look different.
            if (at != std::string::npos) times.insert(r.substr(at));
        }
    }
    // Three distinct values among four phones tolerate one chance collision but not a common time.
    EXPECT_GE(times.size(), 3u);
    for (auto& phone : phones) phone->signal(SIGTERM);
}

TEST_F(DaemonTest, VersionAndUsageTexts) {
    std::string out;
    EXPECT_EQ(runProgram({buildPath("autoServer"), "--version"}, &out, 20000, env), 0);
    // The whole output has to match. The day takes two characters, the first of which may be a
    // space, as in " 5".
    EXPECT_TRUE(std::regex_match(out, std::regex(R"(\[ZAPR\] Build:\[ \(\w{3} [ \d]\d \d{4},\d\d:\d\d:\d\d\) \] )"
                                                 R"(Release-Version:\[ 1\.0\.0\.0 \] \n)")))
        << out;

    // Help requests, an unknown option, a missing value and malformed levels all end the same way:
    // the usage text and exit status 0.
    const std::vector<std::vector<std::string>> usageCases = {
        {"--help"}, {"-h"}, {"-r", "x"}, {"--prefixid=1"}, {"-x"}, {"-l", "zapr"}, {"-l", "any=x"}, {"-m"},
    };
    for (const auto& args : usageCases) {
        std::vector<std::string> argv{buildPath("autoServer")};
        argv.insert(argv.end(), args.begin(), args.end());
        EXPECT_EQ(runProgram(argv, &out, 20000, env), 0) << args[0];
        EXPECT_NE(out.find(kUsageStart), std::string::npos) << args[0] << ": " << out;
        EXPECT_NE(out.find("                         module:ANY MEM ZAPR\n"), std::string::npos) << out;
    }
}

TEST_F(DaemonTest, ByZeroAnswersRunStateAndStopsCleanly) {
    ASSERT_TRUE(startDaemon({"-byzero"}));
    ASSERT_TRUE(sink.waitFor("Run by Zero!\n")) << sink.all();
    std::string out;
    EXPECT_EQ(ctl({"send", "autoServer", "0xa0001"}, &out), 0);
    EXPECT_EQ(out, "reply: 0\n");
    // "-byzero" ignores these launches; they leave no run behind.
    EXPECT_EQ(ctl({"start"}), 0);
    EXPECT_EQ(ctl({"post", "autoServer", "0x2002"}), 0);
    // The status query is answered after both launches above, so an idle state here shows that
    // neither started a run.
    EXPECT_EQ(ctl({"status"}, &out), 0);
    EXPECT_EQ(out, "run state: 0 (idle)\n");
    EXPECT_EQ(stopDaemon(), 0);
    // Drained only after the daemon has exited, so that its last records are included.
    sink.drain();
    EXPECT_TRUE(sink.has("ZAPR<6+info  > version = 3.0.0.172 build at "));
    EXPECT_TRUE(sink.has("ZAPR<6+info  > -bzero, not PNP!\n"));
    EXPECT_FALSE(root.exists("/tmp/.msgbus/autoServer"));
}

TEST_F(DaemonTest, DetachedWithByZeroAfterItIsAnOrdinaryDaemon) {
    childProcess gui;
    ASSERT_TRUE(startPeer(gui, "app_hxPhone", {"0x30007=1", "0xb000c=1"}));
    // "-d" detaches at once; "-byzero" counts only as the sole argument.
    EXPECT_EQ(runProgram({buildPath("autoServer"), "-d", "-byzero"}, nullptr, 20000, env), 0);
    ASSERT_TRUE(waitForPhonePath(root, "/tmp/.msgbus/autoServer"));
    ASSERT_TRUE(sink.waitFor("Autoprovision End >>>\n")) << sink.all();
    EXPECT_FALSE(sink.has("Run by Zero!"));
    EXPECT_TRUE(sink.has("Receive Pnp request\n"));
    ASSERT_EQ(ctl({"stop"}), 0);
    // The detached daemon is not a child of this test and cannot be waited for. Its endpoint
    // disappearing stands for its end, polled for about 5 seconds (1000 times 5 ms).
    for (int i = 0; i < 1000 && root.exists("/tmp/.msgbus/autoServer"); ++i) ::usleep(5000);
    EXPECT_FALSE(root.exists("/tmp/.msgbus/autoServer"));
}

TEST_F(DaemonTest, SignalEndsTheLoopAndTeardownRuns) {
    ASSERT_TRUE(startDaemon({"-byzero"}));
    ASSERT_TRUE(sink.waitFor("Run by Zero!\n"));
    // The answered query proves that the message loop is running before the signal is sent.
    ASSERT_EQ(ctl({"send", "autoServer", "0xa0001"}), 0);
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(10000), 0);
    // A process killed outright would leave its endpoint behind, so its absence shows that
    // teardown ran.
    EXPECT_FALSE(root.exists("/tmp/.msgbus/autoServer"));
}

// Log options: where records go and at which levels.
TEST_F(DaemonTest, LogOptions) {
    struct {
        std::vector<std::string> args;
        bool timePrefix;
        bool console;
        bool infoPasses;  // level 6 lines reach the log
        const char* levelLine;
    } cases[] = {
        // The mode alone is replaced by syslog and console; levels from nLogLevel.
        {{"-m", "time"}, false, true, true, "ANY =6\n\n"},
        {{"-m", "SysLog,TIME", "-l", "zapr=7"}, true, false, true, "ZAPR=7\n\n"},
        {{"-l", "any=3,mem=6"}, false, false, false, "MEM =6\n\n"},
    };
    for (const auto& c : cases) {
        // Uses the second argument as label, so every case needs at least two arguments.
        SCOPED_TRACE(c.args[1]);
        // Without this, the lines of the previous case could satisfy the checks of this one.
        sink.clear();
        std::vector<std::string> args = c.args;
        ASSERT_TRUE(startDaemon(args));
        ASSERT_TRUE(sink.waitFor(c.levelLine)) << sink.all();
        ASSERT_EQ(ctl({"send", "autoServer", "0xa0001"}), 0);
        EXPECT_EQ(stopDaemon(), 0);
        sink.drain();
        std::smatch m;
        // One record with a prefix such as "> 012.345.678:" sets this; a case without the time
        // mode must have none.
        bool sawTime = false;
        for (const std::string& r : sink.records())
            if (std::regex_search(r, std::regex(R"(> \d{3}\.\d{3}\.\d{3}:)"))) sawTime = true;
        EXPECT_EQ(sawTime, c.timePrefix);
        EXPECT_EQ(sink.has("version = 3.0.0.172"), c.infoPasses);
        // Read after the daemon has ended, then removed so that the next case does not see this
        // output.
        std::string console = root.read("/daemon.out");
        EXPECT_EQ(console.find("ZAPR<") != std::string::npos, c.console) << console;
        ::unlink(root.host("/daemon.out").c_str());
    }
}

TEST_F(DaemonTest, PowerOnRunThenDoubleResultReply) {
    childProcess gui;
    ASSERT_TRUE(startPeer(gui, "app_hxPhone", {"0x30007=1", "0xb000c=1"}));
    ASSERT_TRUE(startDaemon({}));
    // With plug-and-play off the power-on run starts from the 500 ms wait timer.
    ASSERT_TRUE(sink.waitFor("Autoprovision End >>>\n")) << sink.all();
    EXPECT_TRUE(sink.has("Receive Pnp request\n"));
    std::string out;
    EXPECT_EQ(ctl({"result"}, &out), 0);
    // The first request after the run gets two replies, 1 and then 2; the next one gets only the
    // 2.
    EXPECT_EQ(out, "reply: 1\nreply: 2\n");
    EXPECT_EQ(ctl({"result"}, &out), 0);
    EXPECT_EQ(out, "reply: 2\n");
    EXPECT_EQ(ctl({"send", "autoServer", "0xa0001"}, &out), 0);
    EXPECT_EQ(out, "reply: 0\n");
    EXPECT_EQ(stopDaemon(), 0);
    std::string guiLog = root.read("/app_hxPhone.log");
    EXPECT_NE(guiLog.find("recv id=0x30007 w=0 l=1"), std::string::npos) << guiLog;
    EXPECT_NE(guiLog.find("recv id=0xb000c w=0 l=0"), std::string::npos) << guiLog;
    // The run fetched nothing: a failed run leaves redirect state 1.
    EXPECT_TRUE(std::regex_search(root.read("/tmp/Redirect"), std::regex(R"(State\s*=\s*1)")))
        << root.read("/tmp/Redirect");
}

// Messages reach their handlers in the table's order and refusals leave them unhandled.
TEST_F(DaemonTest, DispatchRefusalsAndHandlers) {
    childProcess gui, net;
    ASSERT_TRUE(startPeer(gui, "app_hxPhone", {"0x30007=1", "0xb000c=1"}));
    ASSERT_TRUE(startPeer(net, "netServer", {"0x2012=1"}));
    ASSERT_TRUE(startDaemon({}));
    // One row checks one log line, so 0xb000a has two rows, and is posted twice, to check both of
    // its lines.
    struct {
        std::vector<std::string> message;
        const char* logLine;  // "" for none
        bool toPlatform;      // refused: handed on to the platform's processing
    } cases[] = {
        {{"0xb0003", "0", "0", "--text", "http://x/"}, "No -bzero, not update!\n", true},
        {{"0xb000a", "5"}, "Msg(0xb000a) wParam = 5\n", true},
        {{"0xb000a", "5"}, "Msg wParam err!\n", true},
        // The host name goes to the boot environment, which this build cannot write yet.
        {{"0xa0003", "0", "0", "--text", ""}, "Fail to set user env 'HOST_NAME' to value 'Tavoro' !", true},
        {{"0x2007"}, "", false},
        {{"0x8002"}, "", true},
    };
    // Everything is posted first and checked in a second loop, so that a single query is enough to
    // know all of it was processed.
    for (const auto& c : cases) {
        std::vector<std::string> args{"post", "autoServer"};
        args.insert(args.end(), c.message.begin(), c.message.end());
        EXPECT_EQ(ctl(args), 0) << c.message[0];
    }
    // A synchronous query is answered after everything posted before it.
    ASSERT_EQ(ctl({"send", "autoServer", "0xa0001"}), 0);
    sink.drain();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message[0]);
        if (*c.logLine) {
            EXPECT_TRUE(sink.has(c.logLine)) << sink.all();
        }
        // The id is searched for exactly as typed in the table, so a new row must write it the way
        // the log prints it.
        EXPECT_EQ(sink.has("'autoServer' left message " + c.message[0] + " unhandled"), c.toPlatform);
    }
    // After the power-on run a start request runs.
    ASSERT_TRUE(sink.waitFor("Autoprovision End >>>\n"));
    EXPECT_EQ(ctl({"post", "autoServer", "0xa0000"}), 0);
    EXPECT_TRUE(sink.waitFor("Receive start Zapro\n")) << sink.all();
    EXPECT_EQ(stopDaemon(), 0);
}

TEST_F(DaemonTest, GarbageDatagramsLeaveItServing) {
    ASSERT_TRUE(startDaemon({"-byzero"}));
    ASSERT_TRUE(sink.waitFor("Run by Zero!\n"));
    std::string endpoint = root.host("/tmp/.msgbus/autoServer");
    sendRawDatagram(endpoint, "");
    sendRawDatagram(endpoint, "x");
    sendRawDatagram(endpoint, std::string(40, '\xff'));
    std::string junk;
    // A fixed pattern, so a failure repeats. The step is 239 modulo 256, giving 0, 239, 222 and so
    // on; being odd, it passes through all 256 byte values.
    for (int i = 0; i < 3000; ++i) junk.push_back(static_cast<char>((i * 7919) & 0xff));
    sendRawDatagram(endpoint, junk);
    std::string out;
    EXPECT_EQ(ctl({"send", "autoServer", "0xa0001"}, &out), 0);
    EXPECT_EQ(out, "reply: 0\n");

    // A flood is logged a few lines a minute, the rest counted, and the daemon serves on.
    for (int i = 0; i < 500; ++i) sendRawDatagram(endpoint, "flood");
    EXPECT_EQ(ctl({"send", "autoServer", "0xa0001"}, &out), 0);
    EXPECT_EQ(out, "reply: 0\n");
    sink.drain();
    // The sink was not cleared, so this total covers the four datagrams above as well as the 500
    // of the flood: 504 sent, ten lines logged.
    EXPECT_EQ(sink.count("msgbus: dropped message on "), 10u) << sink.all();
    EXPECT_TRUE(sink.has("msgbus: further malformed messages on "));
    EXPECT_EQ(stopDaemon(), 0);
}

}  // namespace
