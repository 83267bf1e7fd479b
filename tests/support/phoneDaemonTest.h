#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "busPeer.h"
#include "logSink.h"
#include "netns.h"
#include "process.h"
#include "servers.h"
#include "testRoot.h"

// One phone's real daemon in a network namespace of the test's own (eth0 0a:1b:2c:3d:4e:5f):
// a phone root with the translator and an unlocked user.ini, its system log, a loopback
// HTTP server for the site's files, and `zaprctl peer` playing the applications a run
// talks to. A fixture's own SetUp calls this one first and returns when it skipped or failed.
class phoneDaemonTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_bNetns = enterPrivateNetwork("0a:1b:2c:3d:4e:5f"); }

    void SetUp() override {
        if (!s_bNetns) GTEST_SKIP() << "no network namespace";
        ASSERT_TRUE(sink.ok());
        env = {"ZAPR_ROOT=" + root.dir()};
        root.write("/phone/resource/zaproTranslator.xml", readHostFile(sourcePath("resources/zaproTranslator.xml")));
        root.write("/config/user/user.ini", "[PhoneSetting]\nEnLock = 0\n");
        ASSERT_TRUE(http.start(site.path()));
    }
    bool baseSetUpDone() const { return !IsSkipped() && !HasFatalFailure(); }

    // A peer logging what it receives to "/NAME.log" of the root.
    bool startPeer(childProcess& peer, const std::string& name, const std::vector<std::string>& replies) {
        return startBusPeer(peer, root, name, replies, env, "/" + name + ".log");
    }
    // The GUI, the network and the configuration services, all ready at once.
    void startPeers(const std::vector<std::string>& guiReplies = {"0x30007=1", "0xb000b=1", "0xb000c=1"}) {
        ASSERT_TRUE(startPeer(gui, "app_hxPhone", guiReplies));
        ASSERT_TRUE(startPeer(net, "netServer", {"0x2012=1"}));
        ASSERT_TRUE(startPeer(cfg, "configServer", {"0xd0006=1"}));
    }
    bool startDaemon(const std::vector<std::string>& args = {}) { return ::startDaemon(daemon, root, args, env); }
    int ctl(const std::vector<std::string>& args, std::string* out = nullptr) { return runZaprctl(args, env, out); }

    static inline bool s_bNetns = false;
    testRoot root;
    logSink sink{root.host("/dev/log")};
    std::vector<std::string> env;
    tempDir site;
    httpServer http;
    childProcess gui, net, cfg, daemon;
};
