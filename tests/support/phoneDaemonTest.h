#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "busPeer.h"
#include "daemonRigTest.h"
#include "servers.h"

// The daemon rig with a loopback HTTP server for the site's files, its parts named directly
// for tests written against them. A fixture's own SetUp calls this one first and returns
// when it skipped or failed.
class phoneDaemonTest : public daemonRigTest {
protected:
    void SetUp() override {
        daemonRigTest::SetUp();
        if (!baseSetUpDone()) return;
        ASSERT_TRUE(http.start(site.path()));
    }
    bool baseSetUpDone() const { return !IsSkipped() && !HasFatalFailure(); }

    bool startPeer(childProcess& peer, const std::string& name, const std::vector<std::string>& replies) {
        return rig.startPeer(peer, name, replies);
    }
    void startPeers(const std::vector<std::string>& guiReplies = {"0x30007=1", "0xb000b=1", "0xb000c=1"}) {
        ASSERT_TRUE(rig.startPeers(guiReplies));
    }
    bool startDaemon(const std::vector<std::string>& args = {}) { return rig.startDaemon(args); }
    int ctl(const std::vector<std::string>& args, std::string* out = nullptr) { return rig.ctl(args, out); }

    testRoot& root = rig.root;
    logSink& sink = rig.sink;
    std::vector<std::string>& env = rig.env;
    childProcess &gui = rig.gui, &net = rig.net, &cfg = rig.cfg, &daemon = rig.daemon;
    tempDir site;
    httpServer http;
};
