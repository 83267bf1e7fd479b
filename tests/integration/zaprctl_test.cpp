// The control tool as a separate process on the bus of a temporary phone root.
#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

#include "busPeer.h"
#include "platform/msgbus.h"
#include "process.h"
#include "testRoot.h"

namespace {

class zaprctlTest : public ::testing::Test {
protected:
    int ctl(const std::vector<std::string>& args, std::string* out = nullptr) {
        return runZaprctl(args, {"ZAPR_ROOT=" + root.dir()}, out);
    }

    testRoot root;
};

TEST_F(zaprctlTest, ArgumentErrors) {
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
    };
    for (const errorCase& c : cases) {
        std::string out;
        std::string joined;
        for (const std::string& a : c.args) joined += a + " ";
        EXPECT_EQ(c.status, ctl(c.args, &out)) << joined << "\n" << out;
        EXPECT_NE(std::string::npos, out.find(c.text)) << joined << "\n" << out;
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
    ASSERT_TRUE(startBusPeer(peer, root, "autoServer", {"0xb0009=1,2", "0xa0001=0"}, {}, "/peer.log", "/autoServer.out"));
    root.write("/blob", std::string("\x01\x02\x00\xff", 4));

    std::string out;
    EXPECT_EQ(0, ctl({"result"}, &out));
    EXPECT_EQ("reply: 1\nreply: 2\n", out);
    EXPECT_EQ(0, ctl({"status"}, &out));
    EXPECT_EQ("run state: 0 (idle)\n", out);
    EXPECT_EQ(0, ctl({"start"}));
    EXPECT_EQ(0, ctl({"url", "http://10.0.0.1/a b"}));
    EXPECT_EQ(0, ctl({"post", "autoServer", "0x30007", "-3", "0x10", "--text", "say \"hi\"\n"}));
    EXPECT_EQ(0, ctl({"post", "autoServer", "5", "--file", root.host("/blob")}));
    EXPECT_EQ(1, ctl({"send", "autoServer", "0x99", "--timeout", "5000"}, &out));
    EXPECT_NE(std::string::npos, out.find("handled 0x99 without reply"));
    // The peer answers this process too.
    EXPECT_EQ(0, msgSendMsgToThreadTimeout(msgGetThreadByName("autoServer"), 0xa0001, 0, 0, 5000));

    EXPECT_EQ(0, ctl({"stop"}));
    EXPECT_EQ(0, peer.wait(5000));
    std::string expected =
        "recv id=0xb0009 w=0 l=0 size=0 data=\"\"\n"
        "recv id=0xa0001 w=0 l=0 size=0 data=\"\"\n"
        "recv id=0xa0000 w=0 l=0 size=0 data=\"\"\n"
        "recv id=0xa0002 w=0 l=0 size=19 data=\"http://10.0.0.1/a b\"\n"
        "recv id=0x30007 w=-3 l=16 size=10 data=\"say \\\"hi\\\"\\n\"\n"
        "recv id=0x5 w=0 l=0 size=4 data=hex:010200ff\n"
        "recv id=0x99 w=0 l=0 size=0 data=\"\"\n"
        "recv id=0xa0001 w=0 l=0 size=0 data=\"\"\n";
    EXPECT_EQ(expected, root.read("/peer.log"));
    EXPECT_EQ(expected, root.read("/autoServer.out"));
}

TEST_F(zaprctlTest, PeerNameIsExclusiveAndSignalsEndIt) {
    childProcess peer, twin;
    ASSERT_TRUE(startBusPeer(peer, root, "app_hxPhone", {}, {}, "", "/app_hxPhone.out"));
    std::string out;
    EXPECT_EQ(1, ctl({"peer", "app_hxPhone"}, &out));
    EXPECT_NE(std::string::npos, out.find("cannot join the bus as 'app_hxPhone'"));

    ASSERT_TRUE(startBusPeer(twin, root, "netServer", {}, {}, "", "/netServer.out"));
    EXPECT_EQ(0, ctl({"broadcast", "0x1000a"}, &out));
    EXPECT_EQ("delivered: 2\n", out);

    peer.signal(SIGTERM);
    twin.signal(SIGINT);
    EXPECT_EQ(0, peer.wait(5000));
    EXPECT_EQ(0, twin.wait(5000));
    EXPECT_EQ(0, msgGetThreadByName("app_hxPhone"));
    EXPECT_NE(std::string::npos, root.read("/netServer.out").find("recv id=0x1000a w=0 l=0"));
}

}  // namespace
