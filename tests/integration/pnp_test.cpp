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
#include "process.h"
#include "udpPeer.h"

namespace {

const char kSipp[] = "/usr/bin/sipp";

// Until a UDP socket of this namespace is bound to the port (or no longer is); false when
// that did not happen within guardMs.
bool udpPortBound(int port);
bool waitPortBound(int port, bool bound, int guardMs) {
    for (int waited = 0; waited < guardMs; waited += 5) {
        if (udpPortBound(port) == bound) return true;
        ::usleep(5000);
    }
    return false;
}

// The value of a header of a SIP datagram.
std::string sipHeader(const std::string& datagram, const std::string& name) {
    size_t at = datagram.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    at += name.size() + 4;
    return datagram.substr(at, datagram.find("\r\n", at) - at);
}

std::string notifyOf(const std::string& callId, const std::string& from, const std::string& url) {
    return "NOTIFY sip:MAC0a1b2c3d4e5f@10.77.0.2:5059 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP " + from + ":5060;branch=z9hG4bK" + callId + "\r\n"
           "From: <sip:prov@" + from + ">;tag=p1\r\n"
           "To: <sip:MAC0a1b2c3d4e5f@224.0.1.75>\r\n"
           "Call-ID: " + callId + "\r\n"
           "CSeq: 1 NOTIFY\r\n"
           "Event: ua-profile\r\n"
           "Content-Length: " + std::to_string(url.size()) + "\r\n"
           "\r\n" + url;
}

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

// Another host of the segment can neither end the phone's SUBSCRIBEs with a bare 200 nor,
// once the power-on discovery is over, hand it a server: its NOTIFY is not even received.
TEST_F(PnpEndToEnd, AnotherHostCanNeitherStopTheSubscribesNorProvisionLater) {
    const std::string intruder = "10.77.0.9";
    ASSERT_EQ(runProgram({"/usr/sbin/ip", "addr", "add", intruder + "/24", "dev",
                          server == "10.77.0.1" ? "srv0" : "eth0"}), 0);
    site.write("evil.cfg", "#!version:1.0.0.1\nlocal_time.ntp_server1 = ntp.evil\n");
    root.write("/config/system/system.ini", "[AutoProvision]\nbEnablePNP = 1\nstrPNPMulticastIP = " + server +
                                                "\nbEnablePoweron = 0\nstrServerURL = \n"
                                                "[sipServerOptions]\nnLogLevel = 6\n");
    udpPeer provisioning, other;
    ASSERT_TRUE(provisioning.open(server, 5060));
    ASSERT_TRUE(other.open(intruder, 5060));
    std::string phone;
    ASSERT_TRUE(queryLocalIp(phone));
    ASSERT_NO_FATAL_FAILURE(startPeers());
    ASSERT_TRUE(daemon.start({buildPath("autoServer")}, root.host("/daemon.out"), env));

    udpDatagram d;
    ASSERT_TRUE(provisioning.receive(d, 30000)) << sink.all();
    ASSERT_EQ(d.bytes.rfind("SUBSCRIBE ", 0), 0u) << d.bytes;
    const std::string callId = sipHeader(d.bytes, "Call-ID");
    ASSERT_TRUE(other.sendTo("SIP/2.0 200 OK\r\n\r\n", phone, 5059));
    // The repetition goes on: the next SUBSCRIBE comes a second later.
    ASSERT_TRUE(provisioning.receive(d, 5000)) << "the bare 200 ended the SUBSCRIBEs";
    ASSERT_EQ(d.bytes.rfind("SUBSCRIBE ", 0), 0u) << d.bytes;

    // The server of our subscription provisions the phone.
    ASSERT_TRUE(provisioning.sendTo(notifyOf(callId, server, http.url("/pnp.cfg")), phone, 5059));
    ASSERT_TRUE(sink.waitFor("Autoprovision End >>>\n", 30000)) << sink.all();
    EXPECT_EQ(systemIni("Time", "NtpServer1"), "ntp.pnp");
    ASSERT_EQ(http.requests().size(), 1u);

    // The discovery is over: the port is closed, a later NOTIFY finds no one.
    ASSERT_TRUE(waitPortBound(5059, false, 10000)) << "the plug-and-play socket stays open";
    ASSERT_TRUE(other.sendTo(notifyOf("late@intruder", intruder, http.url("/evil.cfg")), phone, 5059));
    EXPECT_EQ(ctl({"status"}), 0);
    EXPECT_FALSE(other.receive(d, 0)) << d.bytes;
    EXPECT_EQ(http.requests().size(), 1u);
    EXPECT_EQ(systemIni("Time", "NtpServer1"), "ntp.pnp");
    sink.drain();
    EXPECT_TRUE(sink.has("PNP discovery ended\n")) << sink.all();
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(10000), 0);
}

}  // namespace
