// The daemon under load: a flood of bus messages while a run is in progress, a peer that
// dies in the middle of a synchronous call, and a thousand runs in a row.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "daemonRigTest.h"
#include "rawDatagram.h"
#include "servers.h"

namespace {

const char kMac[] = "0a1b2c3d4e5f";

// A bus datagram as another application's library sends it: "ZSBM", version 1, flags,
// id, payload size, wParam, lParam, payload.
std::string datagram(uint32_t id, uint64_t w = 0, int64_t l = 0, const std::string& extra = "") {
    std::string d(32, '\0');
    auto put = [&d](size_t at, uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) d[at + size_t(i)] = char((v >> (8 * i)) & 0xff);
    };
    d.replace(0, 4, "ZSBM");
    put(4, 1, 2);
    put(8, id, 4);
    put(12, extra.size(), 4);
    put(16, w, 8);
    put(24, uint64_t(l), 8);
    return d + extra;
}

long rssKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Under AddressSanitizer or memcheck freed memory waits in a quarantine, so the daemon's
// RSS says nothing about its own use of memory there.
bool rssMeaningful() {
#if defined(__SANITIZE_ADDRESS__)
    return false;
#else
    return std::getenv("ZAPR_TEST_VALGRIND") == nullptr;
#endif
}

size_t openFds(pid_t pid) { return listHostNames("/proc/" + std::to_string(pid) + "/fd").size(); }

class LoadTest : public daemonRigTest {
protected:
    void SetUp() override {
        daemonRigTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(http.start(site.path()));
        site.write("common.cfg", "#!version:1.0.0.1\nlocal_time.ntp_server1 = ntp.load\n");
        site.write(std::string(kMac) + ".cfg", "#!version:1.0.0.1\naccount.1.label = Load\n");
    }
    // The first run after start fetches nothing (no power-on run), so the test starts
    // from an idle daemon that has finished one run.
    void startIdle(const std::string& serverUrl) {
        rig.settings("bEnablePoweron = 0\nurl_priority = 0\nstrServerURL = " + serverUrl);
        ASSERT_TRUE(rig.startPeers());
        ASSERT_TRUE(rig.startDaemon());
        ASSERT_TRUE(rig.waitRuns(1)) << rig.sink.all();
    }
    std::string endpoint() const { return rig.root.host("/tmp/.msgbus/autoServer"); }

    tempDir site;
    httpServer http;
};

// While a run trickles its file in, 10,000 messages arrive: launches, status and run-state
// queries, and garbage. The kernel holds back what the busy loop has not taken yet; after
// the run every message is handled in order, each launch runs once, and memory stays put.
TEST_F(LoadTest, FloodDuringRunIsHandledAfterIt) {
    startIdle(http.url("/trickle/"));
    const pid_t pid = rig.daemon.pid();
    const long rssBefore = rssKb(pid);
    ASSERT_EQ(rig.ctl({"post", "autoServer", "0xa0000"}), 0);
    // The run is inside its download when the first request reaches the server.
    for (int i = 0; i < 500 && http.requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(http.requests().empty());
    // The queued launches run against the plain path (the trickling run already has its URL).
    rig.settings("bEnablePoweron = 0\nurl_priority = 0\nstrServerURL = " + http.url("/"));

    const int kMessages = 10000;
    int launches = 0, results = 0, states = 0, sent = 0;
    long rssPeak = 0;
    std::mt19937 random(15);
    for (int i = 0; i < kMessages; ++i) {
        std::string bytes;
        switch (i % 100) {
        case 0: bytes = datagram(0xa0000), ++launches; break;
        case 1: case 2: case 3: case 4: case 5: {  // garbage: random bytes, or a header that lies
            std::string junk(random() % 96, '\0');
            for (char& c : junk) c = char(random());
            bytes = i % 2 ? junk : datagram(0xb0009, 0, 0, junk).substr(0, 32 + junk.size() / 2);
            if (i % 5 == 0) bytes = "ZSBM" + junk;
            break;
        }
        case 6: bytes = datagram(0x7777777, 1, 2, "unknown"); break;
        default:
            if (i % 2) bytes = datagram(0xb0009), ++results;
            else bytes = datagram(0xa0001), ++states;
        }
        if (sendRawDatagram(endpoint(), bytes)) ++sent;
        if (i % 500 == 0) rssPeak = std::max(rssPeak, rssKb(pid));
    }
    EXPECT_EQ(sent, kMessages);
    // A synchronous query answers once everything before it was handled.
    std::string out;
    ASSERT_EQ(rig.ctl({"send", "autoServer", "0xa0001", "--timeout", "60000"}, &out, 90000), 0) << out;
    EXPECT_EQ(out, "reply: 0\n");
    rssPeak = std::max(rssPeak, rssKb(pid));
    rig.sink.drain();

    EXPECT_EQ(rig.count("Receive start Zapro\n"), size_t(launches + 1));
    EXPECT_EQ(rig.count("Autoprovision End >>>\n"), size_t(launches + 2));
    EXPECT_GE(rig.count("Receive MSG[0xb0009]! ReplyMessage"), size_t(results));
    EXPECT_EQ(rig.count("Receive MSG[0x000A0001]! ReplyMessage [0]\n"), size_t(states + 1));
    EXPECT_TRUE(rig.daemon.running());
    // Nothing of the flood stays in memory: the backlog lives in the kernel's bounded queue.
    if (rssMeaningful()) {
        EXPECT_LT(rssPeak - rssBefore, 16 * 1024) << "before " << rssBefore << " kB, peak " << rssPeak << " kB";
    }
}

// The GUI takes the start notice, which the service waits on without a time limit, and
// dies without an answer: the service goes on at once, finds the GUI restarted for its
// end notice, and keeps answering.
TEST_F(LoadTest, PeerDyingInSynchronousCallDoesNotHangTheService) {
    rig.settings("bEnablePoweron = 1\nurl_priority = 0\nstrServerURL = " + http.url("/"));
    ASSERT_TRUE(rig.startPeer(rig.gui, "app_hxPhone", {"0x30007=1"}, {"--hang", "0xb000b"}));
    ASSERT_TRUE(rig.startPeer(rig.net, "netServer", {"0x2012=1"}));
    ASSERT_TRUE(rig.startPeer(rig.cfg, "configServer", {"0xd0006=1"}));
    ASSERT_TRUE(rig.startDaemon());
    for (int i = 0; i < 1000 && rig.peerLog("app_hxPhone").find("recv id=0xb000b") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(rig.peerLog("app_hxPhone").find("recv id=0xb000b"), std::string::npos) << rig.sink.all();
    rig.gui.signal(SIGKILL);
    ASSERT_EQ(rig.gui.wait(5000), 128 + SIGKILL);
    childProcess gui;
    ASSERT_TRUE(rig.startPeer(gui, "app_hxPhone", {"0x30007=1", "0xb000b=1", "0xb000c=1"}));
    ASSERT_TRUE(rig.waitRuns(1)) << rig.sink.all();
    EXPECT_TRUE(rig.sink.has("Upgrade finished [OK]\n")) << rig.sink.all();
    std::string out;
    EXPECT_EQ(rig.ctl({"send", "autoServer", "0xa0001"}, &out), 0) << out;
    EXPECT_EQ(out, "reply: 0\n");
    EXPECT_NE(rig.peerLog("app_hxPhone").find("recv id=0xb000c w=1"), std::string::npos) << rig.peerLog("app_hxPhone");
}

// A thousand runs in a row (the launches queued at once, so the loop runs them back to
// back): the daemon's descriptors and memory are where they were after the first ten.
TEST_F(LoadTest, ThousandRunsLeaveDescriptorsAndMemoryAlone) {
    startIdle(http.url("/"));
    const pid_t pid = rig.daemon.pid();
    auto launch = [this](int n) {
        size_t target = rig.count("Autoprovision End >>>\n") + size_t(n);
        for (int i = 0; i < n; ++i)
            if (!sendRawDatagram(endpoint(), datagram(0xa0000))) return false;
        return rig.waitRuns(target, 60000);
    };
    ASSERT_TRUE(launch(10)) << rig.sink.all();
    const size_t fdsAfter10 = openFds(pid);
    const long rssAfter10 = rssKb(pid);
    ASSERT_TRUE(launch(990));
    rig.sink.drain();
    EXPECT_EQ(rig.count("Receive start Zapro\n"), 1000u);
    EXPECT_EQ(openFds(pid), fdsAfter10);
    if (rssMeaningful()) {
        EXPECT_LE(rssKb(pid) - rssAfter10, 1024) << "after 10 runs " << rssAfter10 << " kB";
    }
}

}  // namespace
