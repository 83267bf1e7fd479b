// The control tool as a separate process on the bus of a temporary phone root.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include "busPeer.h"
#include "phoneDaemonTest.h"
#include "resourceFiles.h"
#include "runReport.h"
#include "platform/msgbus.h"
#include "process.h"
#include "testRoot.h"

namespace {

class zaprctlTest : public ::testing::Test {
protected:
    // Runs zaprctl to its end on the bus of this test's root, which it learns from ZAPR_ROOT, and
    // returns the exit status.
    int ctl(const std::vector<std::string>& args, std::string* out = nullptr) {
        return runZaprctl(args, {"ZAPR_ROOT=" + root.dir()}, out);
    }

    testRoot root;
};

TEST_F(zaprctlTest, ArgumentErrors) {
    // Each row gives the arguments, the exit status and a piece of the expected message. Status 64
    // stands for a wrong command line, 1 for an operation that failed and 2 for a receiver that is
    // not on the bus. No peer runs in this test, so "start" and "result" must end with 2.
    struct errorCase {
        std::vector<std::string> args;
        int status;
        const char* text;
    } cases[] = {
        {{}, 64, "missing command"},
        {{"frob"}, 64, "unknown command 'frob'"},
        {{"--root"}, 64, "--root needs a value"},
        {{"post"}, 64, "missing target"},
        {{"post", "x"}, 64, "missing message id"},
        {{"post", "x", "0x1g"}, 64, "bad message id '0x1g'"},
        {{"post", "x", "010z"}, 64, "bad message id"},
        {{"post", "x", "-1"}, 64, "message id out of range"},
        {{"post", "x", "1", "2", "3", "4"}, 64, "too many arguments"},
        {{"post", "x", "1", "--bogus", "1"}, 64, "unknown option '--bogus'"},
        {{"post", "x", "1", "--text"}, 64, "--text needs a value"},
        {{"post", "x", "1", "--text", "a", "--file", "b"}, 64, "exclude each other"},
        {{"send", "x", "1", "--timeout", "soon"}, 64, "bad time-out 'soon'"},
        {{"send", "x", "1", "--timeout", "-2"}, 64, "time-out out of range"},
        {{"broadcast", "1", "w"}, 64, "bad wParam 'w'"},
        {{"peer"}, 64, "missing peer name"},
        {{"peer", "p", "--reply", "5"}, 64, "bad --reply '5'"},
        {{"peer", "p", "--reply", "5=1,x"}, 64, "bad reply value 'x'"},
        {{"url"}, 64, "url takes one argument"},
        {{"status", "now"}, 64, "status takes no argument"},
        {{"post", "x", "1", "--file", "/nonexistent/f"}, 1, "cannot read file '/nonexistent/f'"},
        {{"send", "nobody", "1"}, 2, "no receiver 'nobody' on this phone"},
        {{"start"}, 2, "no receiver 'autoServer' on this phone"},
        {{"result"}, 2, "no receiver 'autoServer' on this phone"},
        {{"report", "x"}, 64, "report: bad argument 'x'"},
        {{"report", "--json", "--json"}, 64, "report: bad argument '--json'"},
        {{"report", "1", "2"}, 64, "report: bad argument '2'"},
        {{"report", "-1"}, 64, "report: bad argument '-1'"},
    };
    for (const errorCase& c : cases) {
        std::string out;
        std::string joined;
        // The joined arguments only label a failing row, as the loop goes on to the next row after
        // a mismatch.
        for (const std::string& a : c.args) joined += a + " ";
        EXPECT_EQ(c.status, ctl(c.args, &out)) << joined << "\n" << out;
        EXPECT_NE(std::string::npos, out.find(c.text)) << joined << "\n" << out;
        // The usage text belongs to command line errors; the rows with status 1 or 2 are not
        // checked for it.
        if (c.status == 64) {
            EXPECT_NE(std::string::npos, out.find("usage: zaprctl")) << joined;
        }
    }
    std::string help;
    EXPECT_EQ(0, ctl({"--help"}, &help));
    EXPECT_NE(std::string::npos, help.find("peer NAME[,NAME...] [--reply ID=VALUE"));
}

TEST_F(zaprctlTest, PeerLogsEveryMessageAndAnswersWithItsReplies) {
    childProcess peer;
    // The reply lists decide what the commands print: 0xb0009=1,2 gives "result" its two reply
    // lines, and 0xa0001=0 gives "status" run state 0.
    ASSERT_TRUE(startBusPeer(peer, root, "autoServer", {"0xb0009=1,2", "0xa0001=0"}, {}, "/peer.log", "/autoServer.out"));
    // The explicit length keeps the NUL and the byte after it; built from the bare literal, the
    // string would end after two bytes.
    root.write("/blob", std::string("\x01\x02\x00\xff", 4));

    std::string out;
    EXPECT_EQ(0, ctl({"result"}, &out));
    EXPECT_EQ("reply: 1\nreply: 2\n", out);
    EXPECT_EQ(0, ctl({"status"}, &out));
    EXPECT_EQ("run state: 0 (idle)\n", out);
    EXPECT_EQ(0, ctl({"start"}));
    EXPECT_EQ(0, ctl({"url", "http://10.0.0.1/a b"}));
    // Covers a negative wParam, a hexadecimal lParam (0x10 is logged as 16) and text that the log
    // has to escape.
    EXPECT_EQ(0, ctl({"post", "autoServer", "0x30007", "-3", "0x10", "--text", "say \"hi\"\n"}));
    EXPECT_EQ(0, ctl({"post", "autoServer", "5", "--file", root.host("/blob")}));
    // The peer was given no reply for 0x99, so the message is delivered and handled but the
    // command still ends with 1, unlike the 2 for a missing receiver.
    EXPECT_EQ(1, ctl({"send", "autoServer", "0x99", "--timeout", "5000"}, &out));
    EXPECT_NE(std::string::npos, out.find("handled 0x99 without reply"));
    // The peer answers this process too.
    EXPECT_EQ(0, msgSendMsgToThreadTimeout(msgGetThreadByName("autoServer"), 0xa0001, 0, 0, 5000));

    // Stopping ends the peer with status 0 and adds no line to the log. Waiting for its exit
    // before reading ensures that both files are complete.
    EXPECT_EQ(0, ctl({"stop"}));
    EXPECT_EQ(0, peer.wait(5000));
    // One line per message in sending order, the last from this process itself. Comparing the
    // whole text also catches extra, lost or reordered messages. The sizes are part of the
    // contract: the 19 characters of the URL count as 19, while the 9 characters given with --text
    // count as 10.
    std::string expected =
        "recv id=0xb0009 w=0 l=0 size=0 data=\"\"\n"
        "recv id=0xa0001 w=0 l=0 size=0 data=\"\"\n"
        "recv id=0xa0000 w=0 l=0 size=0 data=\"\"\n"
        "recv id=0xa0002 w=0 l=0 size=19 data=\"http://10.0.0.1/a b\"\n"
        "recv id=0x30007 w=-3 l=16 size=10 data=\"say \\\"hi\\\"\\n\"\n"
        "recv id=0x5 w=0 l=0 size=4 data=hex:010200ff\n"
        "recv id=0x99 w=0 l=0 size=0 data=\"\"\n"
        "recv id=0xa0001 w=0 l=0 size=0 data=\"\"\n";
    // The log file and the peer's standard output must hold the same lines.
    EXPECT_EQ(expected, root.read("/peer.log"));
    EXPECT_EQ(expected, root.read("/autoServer.out"));
}

TEST_F(zaprctlTest, PeerNameIsExclusiveAndSignalsEndIt) {
    childProcess peer, twin;
    ASSERT_TRUE(startBusPeer(peer, root, "app_hxPhone", {}, {}, "", "/app_hxPhone.out"));
    std::string out;
    // The name is already taken by the running peer, so a second one must fail instead of
    // displacing it.
    EXPECT_EQ(1, ctl({"peer", "app_hxPhone"}, &out));
    EXPECT_NE(std::string::npos, out.find("cannot join the bus as 'app_hxPhone'"));

    ASSERT_TRUE(startBusPeer(twin, root, "netServer", {}, {}, "", "/netServer.out"));
    EXPECT_EQ(0, ctl({"broadcast", "0x1000a"}, &out));
    // Two receivers are on the bus, app_hxPhone and netServer; the refused second app_hxPhone must
    // not be counted.
    EXPECT_EQ("delivered: 2\n", out);

    // Either signal has to lead to an orderly exit with status 0, not to death by the signal.
    peer.signal(SIGTERM);
    twin.signal(SIGINT);
    EXPECT_EQ(0, peer.wait(5000));
    EXPECT_EQ(0, twin.wait(5000));
    // Looked up only after the exit, when the name must be free again; 0 means that no such
    // receiver exists.
    EXPECT_EQ(0, msgGetThreadByName("app_hxPhone"));
    EXPECT_NE(std::string::npos, root.read("/netServer.out").find("recv id=0x1000a w=0 l=0"));
}

// Whole runs of the real daemon, each of another kind, as the report keeps them and
// `zaprctl report` shows them.
class zaprctlReportTest : public phoneDaemonTest {
protected:
    // Reads the report through the tool and parses it back into records. It uses EXPECT because
    // the fatal ASSERT macros cannot be used in a function that returns a value.
    std::vector<runRecord> report(const std::vector<std::string>& args = {"report", "--json"}) {
        std::string out;
        EXPECT_EQ(ctl(args, &out), 0) << out;
        std::vector<runRecord> runs;
        EXPECT_TRUE(runReportParse(out, runs)) << out;
        return runs;
    }
    // Finds the first file of a run whose URL ends in tail, or nullptr. The size test comes first
    // because the subtraction after it would wrap for a URL shorter than tail. The result points
    // into run, so the record must outlive it.
    static const runFileReport* file(const runRecord& run, const std::string& tail) {
        for (const runFileReport& f : run.vFiles)
            if (f.strUrl.size() >= tail.size() && f.strUrl.compare(f.strUrl.size() - tail.size(), tail.size(), tail) == 0)
                return &f;
        return nullptr;
    }
};

TEST_F(zaprctlReportTest, EachRunIsReportedWithItsFilesAndItsEnd) {
    const std::string mac = "0a1b2c3d4e5f";
    ASSERT_TRUE(::mkdir(site.file("res").c_str(), 0755) == 0 || errno == EEXIST);
    ASSERT_TRUE(makeWavFile(site.file("res/Ring1.wav"), 4000, 3));
    // Four assignments, of which the report counts three as settings; the ringtone URL shows up as
    // a resource of its own.
    const std::string common = "#!version:1.0.0.1\naccount.1.label = Reception\nfeatures.dnd.enable = 1\nlocal_time.ntp_server1 = ntp.site\n"
                               "ringtone.url = " + http.url("/res/Ring1.wav") + "\n";
    site.write("common.cfg", common);
    site.write(mac + ".cfg", std::string("\x01\x02\x03 not a configuration file \xfe"));
    std::string server = http.url("/");
    server.insert(server.find("//") + 2, "prov:ProvPass-Rp4@");
    rig.settings("bEnablePoweron = 1\nurl_priority = 0\nstrServerURL = " + server);
    startPeers();

    // 1. The power-on run: the common file and its ringtone applied, the MAC file refused.
    ASSERT_TRUE(startDaemon());
    ASSERT_TRUE(rig.waitRuns(1)) << sink.all();
    // 2. A message with a URL: nothing changed since.
    ASSERT_TRUE(rig.runBy({"0xa0002", "0", "0", "--text", http.url("/")})) << sink.all();
    // 3. A network change, the DHCP option naming a directory without files: a failed run.
    root.write("/tmp/plovant_dhcp_options", "[DHCP]\n66 = " + [&] {
        std::string hex;
        // Writes the URL as two hex digits per byte, so "http" becomes 68747470. The unsigned type
        // keeps a byte above 0x7f from being sign-extended into more digits, and the buffer holds
        // two digits and the NUL.
        for (unsigned char c : http.url("/empty/")) {
            char two[3];
            std::snprintf(two, sizeof two, "%02x", c);
            hex += two;
        }
        return hex;
    }());
    ASSERT_TRUE(rig.runBy({"0x2002"})) << sink.all();

    // The pointers taken below lead into this vector, so it has to stay alive and unchanged to the
    // end of the test.
    const std::vector<runRecord> runs = report();
    ASSERT_EQ(runs.size(), 3u) << sink.all();
    const runRecord& power = runs[0];
    EXPECT_EQ(power.strTrigger, "power-on");
    EXPECT_EQ(power.strServer.find("prov:******@"), 7u) << power.strServer;
    const runFileReport* c = file(power, "/common.cfg");
    const runFileReport* ring = file(power, "/res/Ring1.wav");
    const runFileReport* m = file(power, "/" + mac + ".cfg");
    // The three pointers are dereferenced from here on, so a missing file must end the test, with
    // the whole report as its message.
    ASSERT_TRUE(c && ring && m) << runReportJson(runs);
    EXPECT_EQ(c->strKind, "config");
    EXPECT_EQ(c->strProtocol, "http");
    EXPECT_EQ(c->nStatus, 200);
    EXPECT_EQ(c->strVerdict, "applied");
    EXPECT_EQ(c->nBytes, static_cast<int64_t>(common.size()));
    EXPECT_EQ(c->nSettings, 3);
    EXPECT_EQ(c->strMd5.size(), 32u);
    EXPECT_EQ(ring->strKind, "resource");
    EXPECT_EQ(ring->strVerdict, "applied");
    EXPECT_EQ(m->strVerdict, "refused");
    EXPECT_FALSE(m->strReason.empty());
    // Equals the three settings of common.cfg, so the refused MAC file contributed nothing.
    EXPECT_EQ(power.nSettingsChanged, 3);
    ASSERT_EQ(power.vResources.size(), 1u);
    EXPECT_NE(power.vResources[0].find("Ring1.wav"), std::string::npos);
    EXPECT_EQ(power.strFirmware, "none");
    EXPECT_EQ(power.strResult, "ok");
    EXPECT_EQ(power.strNotice, "ok");
    EXPECT_FALSE(power.bReboot);
    // Equal times are allowed, as a short run may start and end on the same clock reading.
    EXPECT_LE(power.nStarted, power.nEnded);

    const runRecord& again = runs[1];
    EXPECT_EQ(again.strTrigger, "message");
    ASSERT_TRUE(file(again, "/common.cfg") && file(again, "/res/Ring1.wav")) << runReportJson(runs);
    EXPECT_EQ(file(again, "/common.cfg")->strVerdict, "unchanged");
    // The same checksum as in the first run shows that "unchanged" was judged on the same content.
    EXPECT_EQ(file(again, "/common.cfg")->strMd5, c->strMd5);
    EXPECT_EQ(file(again, "/res/Ring1.wav")->strVerdict, "unchanged");
    EXPECT_EQ(again.nSettingsChanged, 0);
    EXPECT_TRUE(again.vResources.empty());
    EXPECT_EQ(again.strResult, "ok");

    const runRecord& dhcp = runs[2];
    EXPECT_EQ(dhcp.strTrigger, "dhcp");
    EXPECT_EQ(dhcp.strServer, http.url("/empty/"));
    // Without this an empty list would let the loop below pass without checking anything.
    ASSERT_FALSE(dhcp.vFiles.empty());
    for (const runFileReport& f : dhcp.vFiles) {
        EXPECT_EQ(f.strVerdict, "failed") << f.strUrl;
        EXPECT_EQ(f.nStatus, 404) << f.strUrl;
    }
    EXPECT_EQ(dhcp.strResult, "fail");
    EXPECT_EQ(dhcp.strNotice, "fail");

    // The last N, in the text form too; the report outlives the daemon.
    ASSERT_EQ(ctl({"stop"}), 0);
    // The daemon has to be gone before the next report, or that would not prove that the records
    // outlive it.
    EXPECT_EQ(rig.daemon.wait(10000), 0);
    // Of the three runs the last two remain, oldest first: the message run, then the DHCP run.
    const std::vector<runRecord> last = report({"report", "--json", "2"});
    ASSERT_EQ(last.size(), 2u);
    EXPECT_EQ(last[0].strTrigger, "message");
    std::string text;
    EXPECT_EQ(ctl({"report", "1"}, &text), 0);
    // The numbering counts the runs shown and not those stored: "1 of 1" here, "3 of 3" for the
    // full list below.
    EXPECT_EQ(text.find("run 1 of 1: "), 0u) << text;
    EXPECT_NE(text.find(", dhcp, result fail, notice fail\n"), std::string::npos) << text;
    EXPECT_NE(text.find("failed (not fetched)"), std::string::npos) << text;
    EXPECT_EQ(ctl({"report"}, &text), 0);
    EXPECT_NE(text.find("run 3 of 3: "), std::string::npos) << text;
    EXPECT_EQ(text.find("ProvPass-Rp4"), std::string::npos) << text;
}

}  // namespace
