// Plug-and-play end to end: the real daemon in a network namespace of the test's own finds
// its provisioning server by SIP. A sipp scenario plays the server on the other end of the
// namespace's link (unicast: sipp joins no multicast group, so the target address comes from
// the settings); its NOTIFY names a configuration file on a loopback HTTP server.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "busPeer.h"
#include "logSink.h"
#include "net/netif.h"
#include "netns.h"
#include "platform/settings.h"
#include "process.h"
#include "servers.h"
#include "testRoot.h"

namespace {

const char kSipp[] = "/usr/bin/sipp";

// True once a UDP socket of this namespace is bound to the port.
bool udpPortBound(int port) {
    char hex[8];
    std::snprintf(hex, sizeof hex, ":%04X ", port);
    std::ifstream table("/proc/net/udp");
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string slot, local;
        fields >> slot >> local;
        if ((local + " ").find(hex) != std::string::npos) return true;
    }
    return false;
}

class PnpEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_bNetns = enterPrivateNetwork("0a:1b:2c:3d:4e:5f"); }

    void SetUp() override {
        if (!s_bNetns) GTEST_SKIP() << "no network namespace";
        ASSERT_EQ(::access(kSipp, X_OK), 0) << "sipp is missing: scripts/setup.sh installs deps/pnp.txt";
        ASSERT_TRUE(sink.ok());
        env = {"ZAPR_ROOT=" + root.dir()};
        root.write("/phone/resource/zaproTranslator.xml", readHostFile(sourcePath("resources/zaproTranslator.xml")));
        root.write("/config/user/user.ini", "[PhoneSetting]\nEnLock = 0\n");
        ASSERT_TRUE(http.start(site.path()));
        site.write("pnp.cfg", "#!version:1.0.0.1\nlocal_time.ntp_server1 = ntp.pnp\n");
        // The server is the end of the link that is not the phone's address.
        std::string phone;
        ASSERT_TRUE(queryLocalIp(phone));
        server = phone == "10.77.0.1" ? "10.77.0.2" : "10.77.0.1";
    }

    bool startPeer(childProcess& peer, const std::string& name, const std::vector<std::string>& replies) {
        return startBusPeer(peer, root, name, replies, env);
    }
    bool startSipp(const std::string& url) {
        std::vector<std::string> argv{kSipp, "-sf", sourcePath("tests/integration/sipp/pnp_server.xml"), "-i", server,
                                      "-p", "5060", "-m", "1", "-key", "url", url, "-timeout", "60s", "-nostdin",
                                      "-trace_err", "-error_file", root.host("/sipp_errors.log")};
        if (!sipp.start(argv, root.host("/sipp.out"))) return false;
        for (int i = 0; i < 1000 && sipp.running(); ++i) {
            if (udpPortBound(5060)) return true;
            ::usleep(5000);
        }
        return false;
    }
    std::string systemIni(const char* section, const char* key) const {
        iniFile ini;
        return ini.Load("/config/system/system.ini") ? ini.GetTextValue(section, key, "") : "";
    }

    static bool s_bNetns;
    testRoot root;
    logSink sink{root.host("/dev/log")};
    std::vector<std::string> env;
    tempDir site;
    httpServer http;
    std::string server;
    childProcess sipp, gui, net, cfg, daemon;
};
bool PnpEndToEnd::s_bNetns = false;

TEST_F(PnpEndToEnd, PowerOnRunProvisionsFromTheUrlOfTheServersNotify) {
    // Plug-and-play is the only source: no server URL, no DHCP options, no power-on URL run.
    root.write("/config/system/system.ini", "[AutoProvision]\nbEnablePNP = 1\nstrPNPMulticastIP = " + server +
                                                "\nbEnablePoweron = 0\nstrServerURL = \n"
                                                "[sipServerOptions]\nnLogLevel = 6\n");
    ASSERT_TRUE(startSipp(http.url("/pnp.cfg"))) << root.read("/sipp.out");
    ASSERT_TRUE(startPeer(gui, "app_hxPhone", {"0x30007=1", "0xb000b=1", "0xb000c=1"}));
    ASSERT_TRUE(startPeer(net, "netServer", {"0x2012=1"}));
    ASSERT_TRUE(startPeer(cfg, "configServer", {"0xd0006=1"}));
    ASSERT_TRUE(daemon.start({buildPath("autoServer")}, root.host("/daemon.out"), env));

    ASSERT_TRUE(sink.waitFor("Autoprovision End >>>\n", 30000)) << sink.all();
    // The scenario ran to its end: SUBSCRIBE answered, NOTIFY sent and acknowledged.
    EXPECT_EQ(sipp.wait(20000), 0) << root.read("/sipp.out") << root.read("/sipp_errors.log");
    sink.drain();
    EXPECT_TRUE(sink.has("PNP Server IP = " + server + "\n"));
    EXPECT_TRUE(sink.has("Get URL from PNP OK\n")) << sink.all();
    EXPECT_TRUE(sink.has("Upgrade finished [OK]\n"));
    EXPECT_EQ(http.requests().size(), 1u);
    EXPECT_NE(http.requests().at(0).find("GET /pnp.cfg"), std::string::npos);
    EXPECT_EQ(systemIni("Time", "NtpServer1"), "ntp.pnp");

    // Stopping: the plug-and-play thread ends with the daemon.
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(10000), 0);
    sink.drain();
    EXPECT_TRUE(sink.has("msgbus: 'autoServer' stops on signal\n")) << sink.all();
}

}  // namespace
