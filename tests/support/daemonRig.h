#pragma once
// The real daemon in a temporary phone root with `zaprctl peer` processes playing the
// applications it talks to, its system log caught by a sink. For tests that drive whole
// runs from outside and look at what the daemon left behind.
#include <string>
#include <vector>

#include "logSink.h"
#include "process.h"
#include "testRoot.h"

class daemonRig {
public:
    daemonRig();

    // The translator map of the sources and a user.ini without password encryption.
    void installBasics();
    // system.ini: the given [AutoProvision] lines, the common file "common.cfg", no PNP, the
    // log at the info level.
    void settings(const std::string& autoProvision, const std::string& more = "");

    bool waitForFile(const std::string& phonePath, int timeoutMs = 5000);
    // A peer named name with the given replies (and further zaprctl peer options), logging
    // what it hears to /<name>.log.
    bool startPeer(childProcess& peer, const std::string& name, const std::vector<std::string>& replies,
                   const std::vector<std::string>& options = {});
    // The GUI (with the given replies), the network service and the configuration service,
    // all ready.
    bool startPeers(const std::vector<std::string>& guiReplies = {"0x30007=1", "0xb000b=1", "0xb000c=1"});
    bool startDaemon(const std::vector<std::string>& args = {});

    // zaprctl with the root's environment; its exit status.
    int ctl(const std::vector<std::string>& args, std::string* out = nullptr, int timeoutMs = 20000);
    size_t count(const std::string& text) const;
    // Waits until the n-th run since start has ended.
    bool waitRuns(size_t n, int timeoutMs = 20000);
    // Posts a message to the daemon; true when the run it starts has ended.
    bool runBy(const std::vector<std::string>& message, int timeoutMs = 20000);
    std::string peerLog(const std::string& name) const;

    testRoot root;
    logSink sink;
    std::vector<std::string> env;
    childProcess gui, net, cfg, daemon;
};
