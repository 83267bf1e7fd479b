// Plug-and-play end to end: the real daemon in a network namespace of the test's own finds
// its provisioning server by SIP. A sipp scenario plays the server on the other end of the
// namespace's link (unicast: sipp joins no multicast group, so the target address comes from
// the settings); its NOTIFY names a configuration file on a loopback HTTP server.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "net/netif.h"
#include "phoneDaemonTest.h"
#include "platform/settings.h"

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

class PnpEndToEnd : public phoneDaemonTest {
protected:
    void SetUp() override {
        phoneDaemonTest::SetUp();
        if (!baseSetUpDone()) return;
        ASSERT_EQ(::access(kSipp, X_OK), 0) << "sipp is missing: scripts/setup.sh installs deps/pnp.txt";
        site.write("pnp.cfg", "#!version:1.0.0.1\nlocal_time.ntp_server1 = ntp.pnp\n");
        // The server is the end of the link that is not the phone's address.
        std::string phone;
        ASSERT_TRUE(queryLocalIp(phone));
        server = phone == "10.77.0.1" ? "10.77.0.2" : "10.77.0.1";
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

    std::string server;
    childProcess sipp;
};

TEST_F(PnpEndToEnd, PowerOnRunProvisionsFromTheUrlOfTheServersNotify) {
    // Plug-and-play is the only source: no server URL, no DHCP options, no power-on URL run.
    root.write("/config/system/system.ini", "[AutoProvision]\nbEnablePNP = 1\nstrPNPMulticastIP = " + server +
                                                "\nbEnablePoweron = 0\nstrServerURL = \n"
                                                "[sipServerOptions]\nnLogLevel = 6\n");
    ASSERT_TRUE(startSipp(http.url("/pnp.cfg"))) << root.read("/sipp.out");
    ASSERT_NO_FATAL_FAILURE(startPeers());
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
