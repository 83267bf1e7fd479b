#include <gtest/gtest.h>

#include <climits>
#include <limits>
#include <condition_variable>
#include <mutex>
#include <unistd.h>

#include "callMethod.h"
#include "log.h"
#include "loggedRootTest.h"
#include "platform/devactions.h"
#include "platform/msgbus.h"
#include "platform/settings.h"
#include "recordingLoop.h"
#include "testClock.h"
#include "testRoot.h"

namespace {

class CallMethodTest : public loggedRootTest {};

TEST_F(CallMethodTest, TextWithoutWorkingCalls) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"a regFlushAllFile() b", "a  b"},
        {"regFlushAllFile( )", ""},
        {"regFlushAllFile", "regFlushAllFile"},
        {"sleep", "sleep"},
        {"nosuch(1, 2); x_1 = 2", "nosuch(1, 2); x_1 = 2"},
        {"RegFlushAllFile()", "RegFlushAllFile()"},
        {"msgPostMessage(\"app\", 1, 2)", ""},
        {"msgSendMessage(\"no_such_app\", 1, 2, 3)", "-1"},
        {"x msgSendMessage (\"no_such_app\" , 0x1, 2,3) y", "x -1 y"},
        {"1msgSendMessage(\"no_such_app\",1,2,3)", "1-1"},
        {"msgPostMessageEx(\"no_such_app\", 1, 2, 3, \"x\")", "0"},
        {"msgSendMessageEx(\"no_such_app\", 1, 2, 3, \"x\")", "-1"},
        {"msgPostMessage(\"no_such_app\", 1, 2, 3)", ""},
        {"iniGetString(\"/config/none.ini\", \"S\", \"K\", \"def\")", "def"},
        // quoting: escapes, adjacent strings, calls inside parameters stay text
        {"iniGetString(\"/n\", \"S\", \"K\", \"\\\"a\\\"\")", "\"a\""},
        {"iniGetString(\"/n\", \"S\", \"K\", \"ab\"  \"cd\")", "abcd"},
        {"iniGetString(\"/n\", \"S\", \"K\", \"t\\tn\\nb\\\\q\\x\")", "t\tn\nb\\qx"},
        {"iniGetString(\"/n\", \"S\", \"K\", \"regFlushAllFile()\")", "regFlushAllFile()"},
        {"iniGetString(/n, S, K,  plain text  )", "plain text"},
        // syntax errors: the call runs with what it has, its text is scanned as text
        {"iniGetString(\"f\", , \"k\", \"d\")", "(\"f\", , \"k\", \"d\")"},
        {"iniGetString(\"f\",\"s\",\"k\",)", "(\"f\",\"s\",\"k\",)"},
        {"iniGetString(\"f\",\"s\",\"k\",\"d", "(\"f\",\"s\",\"k\",\"d"},
        {"iniGetString(", "("},
        // a quote or delimiter left only before the failing parameter
        {"iniGetString(a, \"b", "(a, \"b"},
        {"iniGetString(\"a, iniGetString(/n, S, K, v)", "(\"a, v"},
        {"iniGetString(/n, S, K, d) iniGetString(", "d ("},
    };
    for (const auto& c : cases) EXPECT_EQ(evaluateCalls(c.first), c.second) << c.first;

    // Many unended calls: each is copied, and none scans the rest of the text again
    // (that made this text take seconds).
    std::string unended, expected;
    for (int i = 0; i < 20000; ++i) {
        unended += "iniGetString(\"";
        expected += "(\"";
    }
    EXPECT_EQ(evaluateCalls(unended), expected);

    // Unended calls whose first parameters all end at one far comma: none copies or scans
    // the text up to it again.
    unended.clear();
    expected.clear();
    for (int i = 0; i < 20000; ++i) {
        unended += "iniGetString(a  ";
        expected += "(a  ";
    }
    EXPECT_EQ(evaluateCalls(unended + " ,"), expected + " ,");
    // Blanks before a delimiter are dropped from the parameter, not from the text.
    EXPECT_EQ(evaluateCalls("iniGetString(/n , S ,K,  d  ) x"), "d x");
    EXPECT_EQ(evaluateCalls("iniGetString(/n,S,K,\"q\"  r  )"), "q  r");
}

TEST_F(CallMethodTest, SyntaxErrorIsLoggedAndTheCommandStillRuns) {
    const std::string marker = root.inCommand("/tmp/ran");
    const std::string text = "system(\"touch " + marker + "\",";
    EXPECT_EQ(evaluateCalls(text), "(\"touch " + marker + "\",");
    EXPECT_TRUE(root.exists("/tmp/ran"));
    sink.drain(20);
    EXPECT_TRUE(sink.has("Error from \n")) << sink.all();

    EXPECT_EQ(evaluateCalls("a system(\"rm " + marker + "\") b"), "a  b");
    EXPECT_FALSE(root.exists("/tmp/ran"));
}

// The map's command names the phone's files; on a development host they are the root's.
TEST_F(CallMethodTest, CommandsActInsideThePhoneRoot) {
    if (devActionsAreReal()) GTEST_SKIP() << "device build";
    const std::string marker = "/tmp/zapr-system-" + std::to_string(::getpid());
    ::unlink(marker.c_str());
    evaluateCalls("system(\"touch " + marker + "; test $ZAPR_ROOT = $PWD && touch tmp/envok\")");
    EXPECT_TRUE(root.exists(marker));
    EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "the host's own " << marker;
    EXPECT_TRUE(root.exists("/tmp/envok"));
}

TEST_F(CallMethodTest, IniReadsAndFlush) {
    root.write("/config/system/system.ini", "[AutoProvision]\nstrServerURL = http://127.0.0.1/cfg/\n");
    EXPECT_EQ(evaluateCalls("url=iniGetString(\"/config/system/system.ini\", \"AutoProvision\", \"strServerURL\", "
                            "\"none\");"),
              "url=http://127.0.0.1/cfg/;");
    EXPECT_EQ(evaluateCalls("iniGetString(\"/config/system/system.ini\", \"AutoProvision\", \"missing\", \"none\")"),
              "none");

    regHandle h = registryOpen("/config/user/user.ini", "Features");
    ASSERT_NE(h, nullptr);
    registrySetString(h, "DND", "1");
    EXPECT_FALSE(root.exists("/config/user/user.ini"));
    EXPECT_EQ(evaluateCalls("regFlushAllFile(\"extra\")"), "");  // reported, and flushed anyway
    EXPECT_NE(root.read("/config/user/user.ini").find("DND"), std::string::npos);
}

TEST_F(CallMethodTest, SleepUsesThePlatformClock) {
    testClock clock;
    const int64_t before = clock.monotonicMs();
    EXPECT_EQ(evaluateCalls("sleep (2)"), "");
    EXPECT_EQ(clock.monotonicMs() - before, 2000);
    EXPECT_EQ(evaluateCalls("sleep(1, 2)"), "");
    EXPECT_EQ(clock.monotonicMs() - before, 2000);
    // Counts whose milliseconds no int holds sleep as long as one can (found by fuzzing).
    const int64_t capped = static_cast<int64_t>(INT_MAX / 1000) * 1000;
    for (const char* text : {"sleep(77777777)", "sleep(0x7fffffffffffffff)"}) {
        const int64_t start = clock.monotonicMs();
        EXPECT_EQ(evaluateCalls(text), "");
        EXPECT_EQ(clock.monotonicMs() - start, capped) << text;
    }
}

class CallMethodPeerTest : public CallMethodTest {
protected:
    void SetUp() override { ASSERT_TRUE(uCSystemShareHelpergetGlobalObject().LaunchLocalThread(peer)); }
    void TearDown() override { uCSystemShareHelpergetGlobalObject().ShutdownLocalThread(peer); }
    recordingLoop peer{"app_hxPhone"};
};

TEST_F(CallMethodPeerTest, MessagesReachTheApplication) {
    EXPECT_EQ(evaluateCalls("msgPostMessage(\"app_hxPhone\", 0x10007, 38, 4)"), "");
    seenMessage m;
    ASSERT_TRUE(peer.next(m));
    EXPECT_EQ(m.id, 0x10007u);
    EXPECT_EQ(m.w, 38u);
    EXPECT_EQ(m.l, 4);

    // Numbers: hex with 0x or 0X, decimal with sign and blanks, trailing text ignored.
    const std::pair<const char*, const char*> numbers[] = {
        {"0x10", "16"}, {"0X1f", "31"}, {" -5", "-5"}, {"12abc", "12"}, {"abc", "0"}};
    for (const auto& n : numbers) {
        EXPECT_EQ(evaluateCalls(std::string("msgSendMessage(\"app_hxPhone\", 0x100, 1, ") + n.first + ")"), n.second)
            << n.first;
        ASSERT_TRUE(peer.next(m));
    }

    // Words keep the number's bit pattern; a message id wider than 32 bits is refused, not
    // cut to another message (0x100010007 would have become 0x10007).
    EXPECT_EQ(evaluateCalls("msgSendMessage(\"app_hxPhone\", 0x100000102, 1, 2)"), "");
    EXPECT_EQ(evaluateCalls("msgPostMessage(\"app_hxPhone\", 0x100010007, 1, 2)"), "");
    EXPECT_EQ(evaluateCalls("msgPostMessageEx(\"app_hxPhone\", 0x100010007, 1, 2, \"x\")"), "");
    EXPECT_EQ(evaluateCalls("msgPostMessage(\"app_hxPhone\", 0x102, -1, 0x7fffffff)"), "");
    ASSERT_TRUE(peer.next(m));
    EXPECT_EQ(m.id, 0x102u);  // the first message since the refused ones
    EXPECT_EQ(m.w, std::numeric_limits<WPARAM>::max());
    EXPECT_EQ(m.l, 0x7fffffff);

    EXPECT_EQ(evaluateCalls("msgSendMessageEx(\"app_hxPhone\", 0x101, [5-2], 7, \"_ASSCII[10]\")"), "7");
    ASSERT_TRUE(peer.next(m));
    EXPECT_EQ(m.w, 0u);  // only the text takes value forms here
    EXPECT_EQ(m.extra, std::string("\n\0", 2));

    EXPECT_EQ(evaluateCalls("msgBroadcastPostMessage(0x10011, 1, 2)"), "");
    ASSERT_TRUE(peer.next(m));
    EXPECT_EQ(m.id, 0x10011u);
    EXPECT_EQ(m.w, 1u);
    EXPECT_EQ(m.l, 2);
}

TEST_F(CallMethodPeerTest, PostExTakesValueForms) {
    EXPECT_EQ(evaluateCalls("msgPostMessageEx(\"app_hxPhone\", 0x10008, [5-2], _ASSCII[64+1], \"_ASSCII[10]\")"), "1");
    seenMessage m;
    ASSERT_TRUE(peer.next(m));
    EXPECT_EQ(m.id, 0x10008u);
    EXPECT_EQ(m.w, 3u);
    EXPECT_EQ(m.l, 0);  // "A" read as a number
    EXPECT_EQ(m.extra, std::string("\n\0", 2));

    const std::pair<const char*, std::string> forms[] = {
        {"[5-2]", "3"},         {"[2+3]", "5"},     {"[7-9]tail", "-2"},
        {"_ASSCII[64+1]", "A"}, {"_ASSCII[0+0]", ""}, {"_ASSCII[127+130]", "\x01"},
        {"_ASSCII[200+1]", "_ASSCII[200+1]"},       {"_ASSCII[65]", "A"},
        {"_ASSCII[0]", "_ASSCII[0]"},               {"_ASSCII[128]", "_ASSCII[128]"},
        {"plain [1-1]", "plain [1-1]"},
    };
    for (const auto& f : forms) {
        EXPECT_EQ(evaluateCalls(std::string("msgPostMessageEx(\"app_hxPhone\", 1, 0, 0, \"") + f.first + "\")"), "1");
        ASSERT_TRUE(peer.next(m));
        EXPECT_EQ(m.extra, f.second + std::string(1, '\0')) << f.first;
    }
}

}  // namespace
