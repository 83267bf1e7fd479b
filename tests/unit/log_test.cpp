/*
 * Checks the logger from outside, by what reaches the log socket and what reaches standard output.
 * A logSink bound to the test root's /dev/log collects records, and drain() has to come before
 * records() is read; stdoutCapture points descriptor 1 at a temporary file until text() is called.
 * The logger keeps its mode and levels between calls, so each test opens it anew with slogOpen,
 * once its sink or capture exists. The reconnect test alone turns that order round.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "log.h"
#include "logSink.h"
#include "testRoot.h"

namespace {

// Captures what the logger writes to standard output.
class stdoutCapture {
public:
    stdoutCapture() {
        // Text buffered earlier would otherwise be flushed into the capture file once descriptor 1
        // leads there.
        std::fflush(stdout);
        m_nSaved = ::dup(1);
        std::snprintf(m_path, sizeof m_path, "/tmp/zapr-stdout-XXXXXX");
        int fd = ::mkstemp(m_path);
        ::dup2(fd, 1);
        ::close(fd);
    }
    ~stdoutCapture() { restore(); ::unlink(m_path); }
    std::string text() {
        // restore() flushes stdio's buffer while descriptor 1 still leads to the file, so the file
        // is complete before it is read. It also ends the capture.
        restore();
        std::string out;
        FILE* f = std::fopen(m_path, "rb");
        char buf[4096];
        size_t n;
        while (f && (n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        if (f) std::fclose(f);
        return out;
    }

private:
    void restore() {
        // A negative m_nSaved means output is already restored, so the destructor may follow
        // text() without closing a descriptor twice.
        if (m_nSaved < 0) return;
        std::fflush(stdout);
        ::dup2(m_nSaved, 1);
        ::close(m_nSaved);
        m_nSaved = -1;
    }
    int m_nSaved = -1;
    char m_path[64];
};

std::string prefix(const char* module, const char* tag) {
    return "ZAPR[" + std::to_string(::getpid()) + "]: " + module + tag + " ";
}

class LogTest : public ::testing::Test {
protected:
    testRoot root;
};

TEST_F(LogTest, RecordsReachTheSocketByteForByte) {
    logSink sink(root.host("/dev/log"));
    ASSERT_TRUE(sink.ok());
    slogOpen("ZAPR", LOG_MODE_SYSLOG);
    slogAssignLevel(LOG_MOD_ANY, 6);
    // slogOpen and slogAssignLevel each log a line of their own, as the next test shows. Dropping
    // them makes index 0 the first slogPrint record.
    sink.drain();
    sink.clear();
    slogPrint(LOG_MOD_ZAPR, LOG_LEVEL_INFO, "Checking Talk Status\n");
    slogPrint(LOG_MOD_ZAPR, LOG_LEVEL_DEBUG, "too detailed\n");
    slogPrint(LOG_MOD_MEM, LOG_LEVEL_ERROR, "%s=%d\n", "x", 5);
    sink.drain();
    ASSERT_EQ(sink.records().size(), 2u) << sink.all();
    EXPECT_EQ(sink.records()[0], prefix("ZAPR", "<6+info  >") + "Checking Talk Status\n");
    EXPECT_EQ(sink.records()[1], prefix("MEM ", "<3+error >") + "x=5\n");
}

TEST_F(LogTest, OpenLineAndLevelLinesAlwaysPass) {
    logSink sink(root.host("/dev/log"));
    slogOpen("ZAPRX", LOG_MODE_SYSLOG | LOG_MODE_TIME);
    slogAssignLevel(LOG_MOD_ANY, 0);
    sink.drain();
    ASSERT_EQ(sink.records().size(), 2u);
    // Ident keeps four characters; the time prefix is "sss.mmm.uuu:".
    const std::string open = sink.records()[0];
    ASSERT_EQ(open.rfind(prefix("ANY ", "<0+emerg >"), 0), 0u) << open;
    std::string rest = open.substr(prefix("ANY ", "<0+emerg >").size());
    ASSERT_GE(rest.size(), 12u);
    EXPECT_EQ(rest[3], '.');
    EXPECT_EQ(rest[7], '.');
    EXPECT_EQ(rest[11], ':');
    EXPECT_EQ(rest.substr(12), "ZAPRX log :sys=1,cons=0,time=1,E=3,W=4,N=5,I=6,D=7\n\n");
    EXPECT_NE(sink.records()[1].find("ANY =0\n\n"), std::string::npos);
}

TEST_F(LogTest, LongMessageIsCutWithinTheBuffer) {
    logSink sink(root.host("/dev/log"));
    slogOpen("ZAPR", LOG_MODE_SYSLOG);
    sink.drain();
    sink.clear();
    std::string longText(1000, 'x');
    slogPrint(LOG_MOD_ZAPR, LOG_LEVEL_ERROR, "%s", longText.c_str());
    sink.drain();
    ASSERT_EQ(sink.records().size(), 1u);
    const std::string r = sink.records()[0];
    EXPECT_EQ(r.size(), 382u);  // 383 bytes with the terminator, which is not sent
    EXPECT_EQ(r.find('\0'), std::string::npos);
    EXPECT_EQ(r.back(), 'x');
}

TEST_F(LogTest, ConsoleShowsTheRecordFromTheModuleOn) {
    stdoutCapture out;
    slogOpen("ZAPR", LOG_MODE_CONSOLE);
    slogPrint(LOG_MOD_ZAPR, LOG_LEVEL_WARNING, "Run by Zero!\n");
    std::string text = out.text();
    // Level names fill six characters: "warning" is cut to "warnin", while "info" gets two blanks.
    EXPECT_NE(text.find("ZAPR<4+warnin> Run by Zero!\n"), std::string::npos) << text;
    // Without syslog the ident stays as it was and no socket is tried.
    EXPECT_EQ(text.find("ZAPR["), std::string::npos);
}

TEST_F(LogTest, ReconnectsWhenTheLogSocketAppears) {
    slogOpen("ZAPR", LOG_MODE_SYSLOG);  // no /dev/log yet
    slogPrint(LOG_MOD_ZAPR, LOG_LEVEL_ERROR, "lost\n");
    logSink sink(root.host("/dev/log"));
    slogPrint(LOG_MOD_ZAPR, LOG_LEVEL_DEBUG, "filtered, no reconnect needed\n");
    slogPrint(LOG_MOD_ZAPR, LOG_LEVEL_ERROR, "found\n");
    sink.drain();
    // "lost" is not kept for later. No second slogOpen is made, so it is slogPrint itself that
    // connects once the socket exists.
    ASSERT_EQ(sink.records().size(), 1u) << sink.all();
    EXPECT_NE(sink.records()[0].find("found\n"), std::string::npos);
}

TEST(LogLevels, AssignByName) {
    stdoutCapture quiet;
    slogOpen("ZAPR", 0);
    // Rows build on each other and must keep their order. All levels start at 4 after slogOpen;
    // any, mem and zapr are the levels expected after the row's call. Setting ANY returns 0, not
    // an earlier level, and an unknown name returns -22 and changes nothing.
    struct {
        const char* name;
        int level;
        int result;
        int any, mem, zapr;
    } cases[] = {
        {"mem", 6, 4, 4, 6, 4},    // returns the previous level
        {"Zapr", 7, 4, 4, 6, 7},
        {"ANY", 3, 0, 3, 3, 3},    // all three modules
        {"nope", 9, -22, 3, 3, 3},
        {"zaprx", 9, -22, 3, 3, 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(slogAssignLevelByName(c.name, c.level), c.result) << c.name;
        EXPECT_EQ(slogLevel(LOG_MOD_ANY), c.any) << c.name;
        EXPECT_EQ(slogLevel(LOG_MOD_MEM), c.mem) << c.name;
        EXPECT_EQ(slogLevel(LOG_MOD_ZAPR), c.zapr) << c.name;
    }
    EXPECT_EQ(slogAssignLevel(3, 1), -1);
}

}  // namespace
