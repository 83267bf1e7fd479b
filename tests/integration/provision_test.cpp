// Whole provisioning runs: the real daemon in a network namespace of the test's own, a
// temporary phone root, real HTTP, FTP and TFTP servers on loopback, and `zaprctl peer`
// processes playing the GUI, the network service and the configuration service.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <sstream>
#include <cstring>
#include <regex>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "phoneDaemonTest.h"
#include "cfgCrypto.h"
#include "logSink.h"
#include "netns.h"
#include "process.h"
#include "resourceFiles.h"
#include "servers.h"
#include "testRoot.h"

namespace {

const char kMac[] = "0a1b2c3d4e5f";

std::string hexOf(const std::string& bytes) {
    std::string out;
    char b[3];
    for (unsigned char c : bytes) {
        std::snprintf(b, sizeof b, "%02X", c);
        out += b;
    }
    return out;
}

std::string trimmed(const std::string& text) {
    const char* kSpace = " \t\r\n\v\f";
    const size_t first = text.find_first_not_of(kSpace);
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// "key = value" of an ini text, "" when absent.
std::string iniValue(const std::string& text, const std::string& section, const std::string& key) {
    bool in = false;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] == '[') {
            in = line == "[" + section + "]";
            continue;
        }
        // Plain string work: large applies read thousands of lines, a regex a line is slow.
        const size_t eq = line.find('=');
        if (in && eq != std::string::npos && trimmed(line.substr(0, eq)) == key) return trimmed(line.substr(eq + 1));
    }
    return "";
}

std::string commonFile(const std::string& ntp, const std::string& extra = "") {
    return "#!version:1.0.0.1\n# common file of the site\nlocal_time.ntp_server1 = " + ntp +
           "\nlocal_time.time_zone = +1\nfeatures.dnd.enable = 1\nfeatures.speed_dial.2 = 2002\n" + extra;
}

class ProvisionTest : public phoneDaemonTest {
protected:
    void SetUp() override {
        phoneDaemonTest::SetUp();
        if (!baseSetUpDone()) return;
        serve("common.cfg", commonFile("ntp.site"));
        serve(std::string(kMac) + ".cfg", readHostFile(sourcePath("examples/0a1b2c3d4e5f.cfg")));
    }

    void serve(const std::string& rel, const std::string& content) {
        for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1))
            ::mkdir(site.file(rel.substr(0, slash)).c_str(), 0755);
        site.write(rel, content);
    }

    // system.ini: the given [AutoProvision] lines and further sections.
    void settings(const std::string& autoProvision, const std::string& more = "") {
        root.write("/config/system/system.ini", "[AutoProvision]\nstrCommName = common.cfg\nbEnablePNP = 0\n" +
                                                    autoProvision + "\n[Redirect]\nbEnable = 1\n\n" +
                                                    "[sipServerOptions]\nnLogLevel = 6\nUnregisterOnReboot = 1\n" + more);
    }

    size_t count(const std::string& text) const { return sink.count(text); }

    // Waits until the n-th run since start has ended.
    bool waitRuns(size_t n, int timeoutMs = 20000) {
        for (int waited = 0; waited < timeoutMs; waited += 10) {
            if (count("Autoprovision End >>>\n") >= n) return true;
            ::usleep(10000);
        }
        return false;
    }

    // Posts a message to the daemon and waits for the run it starts.
    void runBy(const std::vector<std::string>& message) {
        size_t before = count("Autoprovision End >>>\n");
        std::vector<std::string> args{"post", "autoServer"};
        args.insert(args.end(), message.begin(), message.end());
        ASSERT_EQ(ctl(args), 0);
        ASSERT_TRUE(waitRuns(before + 1)) << sink.all();
    }

    // Paths the HTTP server was asked for since the given request count.
    std::vector<std::string> paths(size_t from = 0) const {
        std::vector<std::string> out;
        std::vector<std::string> lines = http.requests();
        for (size_t i = from; i < lines.size(); ++i) {
            std::smatch m;
            if (std::regex_search(lines[i], m, std::regex(R"(^GET (\S+))"))) out.push_back(m[1]);
        }
        return out;
    }

    std::string peerLog(const std::string& name) const {
        return root.exists("/" + name + ".log") ? root.read("/" + name + ".log") : "";
    }
    // Waits until the peer's log holds n lines with text.
    bool waitPeerLines(const std::string& name, const std::string& text, size_t n) {
        for (int i = 0; i < 500; ++i) {
            std::string log = peerLog(name);
            size_t seen = 0;
            for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++seen;
            if (seen >= n) return true;
            ::usleep(10000);
        }
        return false;
    }
    std::string ini(const std::string& phonePath, const std::string& section, const std::string& key) const {
        return iniValue(root.exists(phonePath) ? root.read(phonePath) : "", section, key);
    }
    std::string systemIni(const std::string& section, const std::string& key) const {
        return ini("/config/system/system.ini", section, key);
    }
};

const std::string kCommonAndMac[] = {"/common.cfg", std::string("/") + kMac + ".cfg"};

TEST_F(ProvisionTest, PowerOnRunAppliesCommonAndMacFile) {
    settings("bEnablePoweron = 1\nurl_priority = 0\nstrServerURL = " + http.url("/"));
    startPeers();
    ASSERT_TRUE(startDaemon());
    // The power-on run has not ended yet: a launch is refused (after the call check).
    ASSERT_EQ(ctl({"post", "autoServer", "0xa0000"}), 0);
    ASSERT_TRUE(waitRuns(1)) << sink.all();
    // A synchronous query is answered only after the request posted before it was handled.
    ASSERT_EQ(ctl({"send", "autoServer", "0xa0001"}), 0);
    sink.drain();
    EXPECT_TRUE(sink.has("*** Lanuch Msg[XA0000]\n"));
    EXPECT_FALSE(sink.has("Receive start Zapro\n"));
    EXPECT_TRUE(sink.has("Receive Pnp request\n"));
    EXPECT_TRUE(sink.has("Upgrade finished [OK]\n"));

    EXPECT_EQ(paths(), std::vector<std::string>(std::begin(kCommonAndMac), std::end(kCommonAndMac)));
    EXPECT_EQ(systemIni("Time", "NtpServer1"), "ntp.site");
    EXPECT_EQ(ini("/config/user/user.ini", "Features", "DND"), "1");
    EXPECT_EQ(ini("/config/user/voip/sipAccount0.cfg", "account", "Label"), "Reception");
    EXPECT_EQ(ini("/config/user/voip/sipAccount0.cfg", "SipServer1", "Server"), "sip.example.com");
    EXPECT_EQ(ini("/config/user/vpPhone/memoryKey.cfg", "memorykey1", "Value"), "2002");
    // Success closes the redirect.
    EXPECT_EQ(ini("/tmp/Redirect", "Redirect", "State"), "2");
    EXPECT_EQ(systemIni("Redirect", "bEnable"), "0");

    // The GUI heard the call check, the start notice and the end notice, in that order.
    std::string guiLog = peerLog("app_hxPhone");
    size_t talk = guiLog.find("recv id=0x30007 w=0 l=1 size=0");
    size_t begin = guiLog.find("recv id=0xb000b w=0 l=0 size=0");
    size_t end = guiLog.find("recv id=0xb000c w=1 l=0 size=0");
    ASSERT_NE(talk, std::string::npos) << guiLog;
    ASSERT_NE(begin, std::string::npos) << guiLog;
    ASSERT_NE(end, std::string::npos) << guiLog;
    EXPECT_LT(talk, begin);
    EXPECT_LT(begin, end);

    // After the power-on run the same message starts a run; unchanged files are skipped.
    runBy({"0xa0000"});
    EXPECT_TRUE(sink.has("Receive start Zapro\n"));
    EXPECT_EQ(paths().size(), 4u);
    std::string out;
    EXPECT_EQ(ctl({"result"}, &out), 0);
    EXPECT_EQ(out, "reply: 1\nreply: 2\n");
}

// Each request since `from`: its path and whether it carried a validator.
std::vector<std::pair<std::string, bool>> askedPaths(const httpServer& http, size_t from) {
    std::vector<std::pair<std::string, bool>> out;
    std::vector<std::string> lines = http.requests();
    for (size_t i = from; i < lines.size(); ++i) {
        std::smatch m;
        if (std::regex_search(lines[i], m, std::regex(R"(^GET (\S+) .* inm=(\S*) ims=(.*)$)")))
            out.emplace_back(m[1], m[2].length() + m[3].length() > 0);
    }
    return out;
}

// A configuration file is asked about only while its stored MD5 stands, and only when an
// unchanged run needs nothing of its content; a 304 is that unchanged run.
TEST_F(ProvisionTest, ConfigFilesAnsweredNotModifiedKeepTheirMd5) {
    settings("bEnablePoweron = 1\nurl_priority = 0\nstrServerURL = " + http.url("/"));
    startPeers();
    ASSERT_TRUE(startDaemon());
    ASSERT_TRUE(waitRuns(1)) << sink.all();
    ASSERT_TRUE(root.exists("/config/system/MD5_CFG.VAL"));
    ASSERT_TRUE(root.exists("/config/system/MD5_MAC_CFG.VAL"));
    const std::string md5 = systemIni("OLD_VER", "MD5_CFG"), macMd5 = systemIni("OLD_VER", "MD5_MAC_CFG");
    const std::string mac = std::string("/") + kMac + ".cfg";

    size_t from = http.requests().size();
    runBy({"0xa0000"});
    sink.drain();
    using asked = std::vector<std::pair<std::string, bool>>;
    EXPECT_EQ(askedPaths(http, from), (asked{{"/common.cfg", true}, {mac, true}}));
    EXPECT_EQ(count("Not modified (304) [" + http.url("/common.cfg") + "]\n"), 1u) << sink.all();
    EXPECT_EQ(count("Not modified (304) [" + http.url(mac) + "]\n"), 1u);
    EXPECT_EQ(count("MD5 is same! Upgrade [bin|rom]\n"), 2u);
    EXPECT_EQ(systemIni("OLD_VER", "MD5_CFG"), md5);
    EXPECT_EQ(systemIni("OLD_VER", "MD5_MAC_CFG"), macMd5);

    // A changed common file comes with a 200 and is applied; the MAC file's record is
    // emptied with it, so that file comes whole and is applied again, as without validators.
    serve("common.cfg", commonFile("ntp2.site"));
    from = http.requests().size();
    runBy({"0xa0000"});
    EXPECT_EQ(askedPaths(http, from), (asked{{"/common.cfg", true}, {mac, false}}));
    EXPECT_EQ(systemIni("Time", "NtpServer1"), "ntp2.site");
    EXPECT_EQ(systemIni("OLD_VER", "MD5_MAC_CFG"), macMd5);

    // A common file that names a resource is read on every run for it: it is never asked
    // about, while the resource is.
    ASSERT_TRUE(makeWavFile(site.file("Ring1.wav"), 2000));
    serve("common.cfg", commonFile("ntp2.site", "ringtone.url = " + http.url("/Ring1.wav") + "\n"));
    runBy({"0xa0000"});
    EXPECT_FALSE(root.exists("/config/system/MD5_CFG.VAL"));
    from = http.requests().size();
    runBy({"0xa0000"});
    EXPECT_EQ(askedPaths(http, from), (asked{{"/common.cfg", false}, {"/Ring1.wav", true}, {mac, true}}));
    // The MAC file's 304 came after a common file that did come: that one is not read for it.
    EXPECT_EQ(systemIni("OLD_VER", "MD5_MAC_CFG"), macMd5);
}

// A local file applied in forced mode asks about nothing: its resources come whole, and
// what is installed is judged by its digest as without validators.
TEST_F(ProvisionTest, ForcedLocalFileFetchesItsResourcesWhole) {
    settings("bEnablePoweron = 0\nstrServerURL = " + http.url("/"));
    ASSERT_TRUE(makeWavFile(site.file("Ring1.wav"), 2000));
    startPeers();
    ASSERT_TRUE(startDaemon());
    const std::string local = "#!version:1.0.0.1\nringtone.url = " + http.url("/Ring1.wav") + "\n";
    for (int run = 0; run < 2; ++run) {
        root.write("/tmp/xxx.cfg", local);
        const size_t from = http.requests().size();
        runBy({"0xa1003"});
        EXPECT_EQ(askedPaths(http, from), (std::vector<std::pair<std::string, bool>>{{"/Ring1.wav", false}}))
            << run << sink.all();
        EXPECT_EQ(root.read("/config/ringtone/Ring1.wav"), readHostFile(site.file("Ring1.wav"))) << run;
        EXPECT_TRUE(root.exists("/config/ringtone/Ring1.wav.VAL")) << run;
    }
    sink.drain();
    EXPECT_EQ(count("MD5 is same\n"), 1u) << sink.all();
    EXPECT_EQ(count("Not modified (304) ["), 0u);
}

TEST_F(ProvisionTest, FirstRunFetchesNothingWithoutPoweronOrDhcp) {
    settings("bEnablePoweron = 0\nurl_priority = 0\nstrServerURL = " + http.url("/"));
    startPeers();
    ASSERT_TRUE(startDaemon());
    ASSERT_TRUE(waitRuns(1)) << sink.all();
    EXPECT_TRUE(paths().empty());
    EXPECT_TRUE(sink.has("Upgrade finished [FAIL]\n"));
    EXPECT_NE(peerLog("app_hxPhone").find("recv id=0xb000c w=0 l=0"), std::string::npos);
    // Failure: redirect state 1, the redirect setting left as it was.
    EXPECT_EQ(ini("/tmp/Redirect", "Redirect", "State"), "1");
    EXPECT_EQ(systemIni("Redirect", "bEnable"), "1");

    // The TR-069 gate: with the agent enabled and the gate set, launches do nothing.
    root.write("/config/TR069/tr069.ini", "[ManagementServer]\nEnableTR069 = 1\n");
    std::string ini = root.read("/config/system/system.ini");
    root.write("/config/system/system.ini", ini + "\n[zapro_enable]\ntr069_disable_zapro_start = 1\n");
    ASSERT_EQ(ctl({"post", "autoServer", "0xa0000"}), 0);
    EXPECT_TRUE(sink.waitFor("TR069 runing, Zapro disabled!\n")) << sink.all();
    runBy({"0xa0002", "0", "0", "--text", http.url("/")});
    EXPECT_TRUE(sink.has("TR069 is runing, Zapro disabled!\n"));
    EXPECT_TRUE(paths().empty());

    // Gate open again: a later run may use the configured URL.
    root.write("/config/system/system.ini", ini);
    runBy({"0xa0000"});
    EXPECT_EQ(paths(), std::vector<std::string>(std::begin(kCommonAndMac), std::end(kCommonAndMac)));
}

// The DHCP client's options file offers the server: option 66 plainly, option 43 in the
// vendor form (sub-option code, length, URL).
TEST_F(ProvisionTest, DhcpOptionsServeThePowerOnRun) {
    serve("d66/common.cfg", commonFile("ntp.d66"));
    serve("d43/common.cfg", commonFile("ntp.d43"));
    serve(std::string("d66/") + kMac + ".cfg", "#!version:1.0.0.1\naccount.1.label = d66\n");
    serve(std::string("d43/") + kMac + ".cfg", "#!version:1.0.0.1\naccount.1.label = d43\n");
    std::string url43 = http.url("/d43/");
    struct {
        const char* dir;
        std::string options;
    } cases[] = {
        {"d66", "66 = " + hexOf(http.url("/d66/"))},
        {"d43", "43 = " + hexOf(std::string("\x01", 1) + char(url43.size()) + url43)},
    };
    startPeers();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir);
        settings("bEnablePoweron = 0\nurl_priority = 0\n");
        root.write("/tmp/plovant_dhcp_options", "[DHCP]\n" + c.options + "\n");
        size_t before = http.requests().size();
        ASSERT_TRUE(startDaemon());
        ASSERT_TRUE(waitRuns(1)) << sink.all();
        std::string d = std::string("/") + c.dir;
        EXPECT_EQ(paths(before), (std::vector<std::string>{d + "/common.cfg", d + "/" + kMac + ".cfg"}));
        EXPECT_EQ(systemIni("Time", "NtpServer1"), std::string("ntp.") + c.dir);
        EXPECT_EQ(ini("/config/user/voip/sipAccount0.cfg", "account", "Label"), c.dir);
        ASSERT_EQ(ctl({"stop"}), 0);
        EXPECT_EQ(daemon.wait(10000), 0);
        sink.clear();
    }
}

// 0xa0002 runs from the URL it carries: file URLs, directory URLs, placeholders, schemes.
TEST_F(ProvisionTest, UrlMessageFileAndDirectoryCases) {
    tempDir tftpRoot, ftpRoot;
    tftpServer tftp;
    ftpServer ftp;
    ASSERT_TRUE(tftp.start(tftpRoot.path()));
    ASSERT_TRUE(ftp.start(ftpRoot.path()));
    const std::string mac = kMac;
    const std::string macFile = "#!version:1.0.0.1\naccount.1.label = Reception\n";
    serve("p/y.php", commonFile("ntp.php"));
    serve("p/file/common.cfg", commonFile("ntp.dir"));
    serve("p/file/" + mac + ".cfg", macFile);
    serve("Model7/" + mac + "/common.cfg", commonFile("ntp.placeholders"));
    serve("Model7/" + mac + "/" + mac + ".cfg", macFile);
    serve("cm/common.cfg", commonFile("ntp.custom", "custom_mac_cfg.url = " + http.url("/m") + "\n"));
    serve("m/" + mac + ".cfg", macFile);
    serve("cx/common.cfg", commonFile("ntp.customfile", "custom_mac_cfg.url = " + http.url("/m/x.cfg") + "\n"));
    serve("m/x.cfg", macFile);
    ::mkdir(tftpRoot.file("cfg").c_str(), 0755);
    tftpRoot.write("cfg/common.cfg", commonFile("ntp.tftp"));
    tftpRoot.write("cfg/" + mac + ".cfg", macFile);
    ::mkdir(ftpRoot.file("f").c_str(), 0755);
    ftpRoot.write("f/common.cfg", commonFile("ntp.ftp"));
    ftpRoot.write("f/" + mac + ".cfg", macFile);

    settings("bEnablePoweron = 0\nurl_priority = 0\nproduct_name = Model7\n");
    startPeers();
    ASSERT_TRUE(startDaemon());
    ASSERT_TRUE(waitRuns(1)) << sink.all();
    struct {
        std::string url;
        std::vector<std::string> asked;  // HTTP paths, in order
        const char* ntp;
    } cases[] = {
        // A ".php" file with a query: that file only.
        {http.url("/p/y.php?mac=$mac"), {"/p/y.php?mac=" + mac}, "ntp.php"},
        // No extension, no query: a directory.
        {http.url("/p/file"), {"/p/file/common.cfg", "/p/file/" + mac + ".cfg"}, "ntp.dir"},
        {http.url("/$PN/$MA/"), {"/Model7/" + mac + "/common.cfg", "/Model7/" + mac + "/" + mac + ".cfg"},
         "ntp.placeholders"},
        // The common file says where the MAC file is: a directory, then a file.
        {http.url("/cm/"), {"/cm/common.cfg", "/m/" + mac + ".cfg"}, "ntp.custom"},
        {http.url("/cx/"), {"/cx/common.cfg", "/m/x.cfg"}, "ntp.customfile"},
        // No scheme: TFTP.
        {"127.0.0.1:" + std::to_string(tftp.port()) + "/cfg/", {}, "ntp.tftp"},
        {ftp.url("/f/"), {}, "ntp.ftp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        size_t before = http.requests().size();
        runBy({"0xa0002", "0", "0", "--text", c.url});
        EXPECT_EQ(paths(before), c.asked) << sink.all();
        EXPECT_EQ(systemIni("Time", "NtpServer1"), c.ntp);
        EXPECT_EQ(count("Upgrade finished [FAIL]\n"), 1u) << "only the power-on run failed";
    }
    EXPECT_TRUE(sink.has("type = tftp,hostname = 127.0.0.1, username = , psw = ******, port = " +
                         std::to_string(tftp.port()) + "\n"));
    EXPECT_EQ(ini("/config/user/voip/sipAccount0.cfg", "account", "Label"), "Reception");
}

// 0xb000a runs and then announces the result to every application with 0x10201.
TEST_F(ProvisionTest, BroadcastRunAnnouncesTheResult) {
    settings("bEnablePoweron = 0\nurl_priority = 1\nstrServerURL = " + http.url("/"));
    startPeers();
    ASSERT_TRUE(startDaemon());
    ASSERT_TRUE(waitRuns(1)) << sink.all();
    struct {
        std::vector<std::string> message;
        const char* heard;
    } cases[] = {
        {{"0xb000a", "1", "0", "--text", http.url("/")}, "recv id=0x10201 w=1 l=0"},
        {{"0xb000a", "0"}, "recv id=0x10201 w=1 l=0"},
        {{"0xb000a", "1", "0", "--text", "http://"}, "recv id=0x10201 w=-1 l=0"},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.heard);
        runBy(c.message);
        EXPECT_TRUE(sink.has("Need broad msg!\n"));
        // Posted to every endpoint; the configuration service's log shows it.
        ASSERT_TRUE(waitPeerLines("configServer", "recv id=0x10201", i + 1));
        std::string log = peerLog("configServer");
        EXPECT_EQ(log.rfind(c.heard), log.rfind("recv id=0x10201")) << log;
    }
    EXPECT_TRUE(sink.has("Invalid URL !\n"));
}

// 0xb0001 with a ZaproInfo record: its credentials open the server and its keys decrypt
// the files. A record shorter than its layout is refused.
TEST_F(ProvisionTest, UpdateWithZaproInfoRecord) {
    httpServer locked({"", "", "", "prov:s3cret", ""});
    tempDir lockedSite, keys;
    ASSERT_TRUE(locked.start(lockedSite.path()));
    struct {
        const char* file;
        const char* key;
        std::string content;
    } files[] = {
        {"common.cfg", "ComKey-2024", commonFile("ntp.encrypted")},
        {"0a1b2c3d4e5f.cfg", "MacKey-2024", "#!version:1.0.0.1\naccount.1.label = Encrypted Desk\n"},
    };
    for (const auto& f : files) {
        keys.write("plain", f.content);
        keys.write("key", std::string(f.key) + "\n");
        std::string out;
        ASSERT_EQ(runProgram({buildPath("zaprcfg"), "encrypt", "--key-file", keys.file("key"), "--no-security-file",
                              keys.file("plain"), lockedSite.file(f.file)},
                             &out),
                  0)
            << out;
        ASSERT_EQ(readHostFile(lockedSite.file(f.file)).find("#!version"), std::string::npos);
    }
    settings("bEnablePoweron = 0\nurl_priority = 0\n");
    startPeers();
    ASSERT_TRUE(startDaemon());
    ASSERT_TRUE(waitRuns(1)) << sink.all();

    std::string record(620, '\0');
    auto put = [&record](size_t at, const std::string& text) { record.replace(at, text.size(), text); };
    put(0, "prov");
    put(100, "s3cret");
    put(200, locked.url("/"));
    put(556, "ComKey-2024");
    put(588, "MacKey-2024");
    keys.write("short", record.substr(0, 300));
    keys.write("record", record);

    runBy({"0xb0001", "2", "0", "--file", keys.file("short")});
    EXPECT_TRUE(sink.has("ZaproInfo too short (300 bytes)\n")) << sink.all();
    EXPECT_TRUE(locked.requests().empty());

    runBy({"0xb0001", "2", "0", "--file", keys.file("record")});
    EXPECT_TRUE(sink.has("Receive update config\n"));
    EXPECT_EQ(systemIni("Time", "NtpServer1"), "ntp.encrypted");
    EXPECT_EQ(ini("/config/user/voip/sipAccount0.cfg", "account", "Label"), "Encrypted Desk");
    std::vector<std::string> requests = locked.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_NE(requests.back().find("auth=Basic"), std::string::npos) << requests.back();
    // The password never reaches the log.
    sink.drain();
    EXPECT_EQ(sink.all().find("s3cret"), std::string::npos);
}

TEST_F(ProvisionTest, CallInProgressHoldsTheRunBack) {
    settings("bEnablePoweron = 1\nurl_priority = 1\nstrServerURL = " + http.url("/"));
    startPeers({"0x30007=0", "0xb000b=1", "0xb000c=1"});
    // The wait itself is what is looked at: it must last, on the real clock.
    env.push_back("ZAPR_TEST_CLOCK=real");
    ASSERT_TRUE(startDaemon());
    ASSERT_TRUE(sink.waitFor("Talking, Delay 30 seconds ...\n")) << sink.all();
    // The service thread is in its 30-second wait: nothing of the run can have happened.
    ASSERT_TRUE(daemon.waitSleeping(10000));
    sink.drain();
    EXPECT_FALSE(sink.has("Receive Pnp request\n"));
    EXPECT_TRUE(paths().empty());
    EXPECT_EQ(peerLog("app_hxPhone").find("0xb000b"), std::string::npos);
}

// A file asks for a reboot: 0x10011 after applying, no end notice, the SIP unregister
// broadcast, then the reboot after the unregister delay.
TEST_F(ProvisionTest, RebootRequestedByAFileEndsTheRun) {
    serve(std::string(kMac) + ".cfg", "#!version:1.0.0.1\naccount.1.label = Reboot Desk\nnetwork.vlan.id = 7\n");
    settings("bEnablePoweron = 1\nurl_priority = 1\nstrServerURL = " + http.url("/"));
    startPeers();
    ASSERT_TRUE(startDaemon());
    EXPECT_EQ(daemon.wait(30000), 0) << sink.all();
    sink.drain();
    ASSERT_TRUE(root.exists("/tmp/.reboot")) << sink.all();
    EXPECT_NE(root.read("/tmp/.reboot").find("sysRebootPhone"), std::string::npos);
    EXPECT_EQ(systemIni("VLAN", "VID"), "7");
    EXPECT_EQ(ini("/config/user/voip/sipAccount0.cfg", "account", "Label"), "Reboot Desk");

    std::string log = peerLog("configServer");
    size_t applied = log.find("recv id=0x10011 w=0 l=0");
    size_t unregister = log.find("recv id=0x1000a w=0 l=0");
    EXPECT_NE(applied, std::string::npos) << log;
    EXPECT_NE(unregister, std::string::npos) << log;
    EXPECT_LT(applied, unregister);
    EXPECT_EQ(peerLog("app_hxPhone").find("0xb000c"), std::string::npos);

    // The announcement comes before the reboot; how long the delay lasts is the run
    // bracket's, measured there with the test clock.
    std::vector<std::string> records = sink.records();
    auto indexOf = [&records](const std::string& text) {
        for (size_t i = 0; i < records.size(); ++i)
            if (records[i].find(text) != std::string::npos) return static_cast<long>(i);
        return -1L;
    };
    long announced = indexOf("Sip unregister need delay 1s !\n");
    ASSERT_GE(announced, 0) << sink.all();
    EXPECT_GT(indexOf("To reboot\n"), announced);
}

// The connection drops in the middle of the MAC file: the common file's settings stay
// applied, the MAC file's are not, and the failed download is reported.
TEST_F(ProvisionTest, ServerGoingDownMidRunKeepsAppliedSettings) {
    serve("common.cfg", commonFile("ntp.before-drop", "custom_mac_cfg.url = " + http.url("/drop/") + "\n"));
    serve(std::string("drop/") + kMac + ".cfg", readHostFile(sourcePath("examples/0a1b2c3d4e5f.cfg")));
    settings("bEnablePoweron = 1\nurl_priority = 1\nstrServerURL = " + http.url("/"));
    startPeers();
    ASSERT_TRUE(startDaemon());
    ASSERT_TRUE(waitRuns(1, 30000)) << sink.all();
    sink.drain();
    EXPECT_EQ(count("http to file failed"), 3u) << sink.all();
    EXPECT_TRUE(sink.has("download file fail!!\n"));
    EXPECT_EQ(systemIni("Time", "NtpServer1"), "ntp.before-drop");
    EXPECT_EQ(ini("/config/user/user.ini", "Features", "DND"), "1");
    EXPECT_FALSE(root.exists("/config/user/voip/sipAccount0.cfg"));
}

}  // namespace

namespace {

TEST_F(ProvisionTest, StopSignalEndsARunHeldByASilentServer) {
    // The common file half arrives, then the server goes silent for longer than the
    // stall time-out, three attempts in a row: the run would hold the daemon for minutes.
    serve("stall/common.cfg", commonFile("ntp.silent"));
    settings("bEnablePoweron = 1\nurl_priority = 1\nstrServerURL = " + http.url("/stall/"),
             "[HttpServer]\nTimeOut = 20\n");
    startPeers();
    ASSERT_TRUE(startDaemon());
    for (int i = 0; i < 2000 && http.requests().empty(); ++i) ::usleep(5000);
    ASSERT_FALSE(http.requests().empty()) << sink.all();
    daemon.signal(SIGTERM);
    // Well before even one stall time-out.
    EXPECT_EQ(daemon.wait(10000), 0) << sink.all();
    EXPECT_NE(iniValue(root.read("/config/system/system.ini"), "Time", "NtpServer1"), "ntp.silent");
}

}  // namespace

namespace {

// A map of many ini files for large applies: bulk.F.k.K lands in /config/bulk/fF.cfg.
const char kBulkMap[] =
    "<?xml version=\"1.0\"?>\n<zaproTranslator><cfg>"
    "<object name=\"bulk\" indexMask=\"%%\" range=\"1-200\" path=\"/config/bulk/f%%.cfg\" section=\"s\">"
    "<item name=\"k\" indexMask=\"##\" range=\"1-60\" key=\"K##\"/></object>"
    "<object name=\"huge\" indexMask=\"%%\" path=\"/config/bulk/huge.cfg\" section=\"s\">"
    "<item name=\"v\" key=\"V%%\"/></object>"
    "</cfg></zaproTranslator>\n";
constexpr int kBulkFiles = 200;
constexpr int kBulkKeys = 60;

std::string bulkFile(const std::string& version) {
    std::string text = "#!version:1.0.0.1\n";
    for (int f = 1; f <= kBulkFiles; ++f)
        for (int k = 1; k <= kBulkKeys; ++k)
            text += "bulk." + std::to_string(f) + ".k." + std::to_string(k) + " = " + version + "-" + std::to_string(f) +
                    "-" + std::to_string(k) + "\n";
    return text;
}

class CutRunTest : public ProvisionTest {
protected:
    void SetUp() override {
        ProvisionTest::SetUp();
        if (IsSkipped()) return;
        root.write("/phone/resource/zaproTranslator.xml", kBulkMap);
    }
    // How many bulk files hold the version whole.
    int filesAt(const std::string& version) const {
        int n = 0;
        for (int f = 1; f <= kBulkFiles; ++f) {
            const std::string path = "/config/bulk/f" + std::to_string(f) + ".cfg";
            std::string text = root.exists(path) ? root.read(path) : "";
            bool whole = true;
            for (int k = 1; k <= kBulkKeys && whole; k += kBulkKeys - 1)
                whole = iniValue(text, "s", "K" + std::to_string(k)) ==
                        version + "-" + std::to_string(f) + "-" + std::to_string(k);
            n += whole;
        }
        return n;
    }
    // A daemon started anew after a cut, its first run ended; /tmp holds no endpoint of
    // the killed one, as after a reboot.
    void restartDaemon() {
        ::unlink(root.host("/tmp/.msgbus/autoServer").c_str());
        size_t before = count("Autoprovision End >>>\n");
        ASSERT_TRUE(startDaemon());
        ASSERT_TRUE(waitRuns(before + 1)) << sink.all();
    }
};

// A cut at any point of a large apply leaves the file to be applied again: the next run
// of the same URL finishes it (every file new), it is not skipped as unchanged.
TEST_F(CutRunTest, KillMidApplyIsFinishedByTheSameUrlNextRun) {
    settings("bEnablePoweron = 0\nurl_priority = 0\n");
    startPeers();
    serve("bulk.cfg", bulkFile("v0"));
    const std::string url = http.url("/bulk.cfg");
    ASSERT_TRUE(startDaemon());
    ASSERT_TRUE(waitRuns(1)) << sink.all();
    runBy({"0xa0002", "0", "0", "--text", url});
    ASSERT_EQ(filesAt("v0"), kBulkFiles);

    // Where the kill lands: as the apply starts, once file 1 is new, once file 100 is.
    const int cutWhenNew[] = {0, 1, kBulkFiles / 2};
    int version = 1;
    bool bCutMidApply = false;
    for (int cut : cutWhenNew) {
        const std::string v = "v" + std::to_string(version++);
        SCOPED_TRACE(v);
        serve("bulk.cfg", bulkFile(v));
        size_t starts = count("New MD5. Send start upgrade to GUI!\n");
        ASSERT_EQ(ctl({"post", "autoServer", "0xa0002", "0", "0", "--text", url}), 0);
        for (int i = 0; i < 20000 && count("New MD5. Send start upgrade to GUI!\n") == starts; ++i) ::usleep(500);
        const std::string watched = "/config/bulk/f" + std::to_string(cut) + ".cfg";
        const std::string wanted = v + "-" + std::to_string(cut) + "-1";
        while (cut > 0 && daemon.running() && readHostFile(root.host(watched)).find(wanted) == std::string::npos) {
        }
        daemon.signal(SIGKILL);
        EXPECT_EQ(daemon.wait(10000), 128 + SIGKILL);
        const int fresh = filesAt(v);
        std::printf("[ cut ] %s: %d of %d files new when killed\n", v.c_str(), fresh, kBulkFiles);
        bCutMidApply = bCutMidApply || fresh < kBulkFiles;
        restartDaemon();
        size_t same = count("MD5 is same! Upgrade [bin|rom]\n");
        runBy({"0xa0002", "0", "0", "--text", url});
        // A kill after the whole apply may find the file recorded; one before must not.
        if (fresh < kBulkFiles) {
            EXPECT_EQ(count("MD5 is same! Upgrade [bin|rom]\n"), same) << "the cut file was skipped as unchanged";
        }
        EXPECT_EQ(filesAt(v), kBulkFiles);
    }
    EXPECT_TRUE(bCutMidApply) << "every kill came after the apply";
}

// A daemon whose address space is limited and a file that needs more: the run fails with
// a log line and the daemon keeps serving.
TEST_F(CutRunTest, OutOfMemoryFailsTheRunAndTheDaemonLives) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's shadow memory cannot live under an address space limit";
#endif
    settings("bEnablePoweron = 0\nurl_priority = 0\n");
    startPeers();
    // Distinct keys the map knows, each kept: far more memory than the limit leaves.
    std::string huge = "#!version:1.0.0.1\n";
    for (int i = 1; i <= 1500000; ++i) huge += "huge." + std::to_string(i) + ".v = value number " + std::to_string(i) + "\n";
    serve("huge.cfg", huge);
    huge.clear();
    huge.shrink_to_fit();
    ASSERT_TRUE(startDaemon());
    ASSERT_TRUE(waitRuns(1)) << sink.all();
    // Room for the download and the daemon's own needs, not for the whole file's pairs.
    std::string status = readHostFile("/proc/" + std::to_string(daemon.pid()) + "/status");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(status, m, std::regex(R"(VmSize:\s+(\d+) kB)"))) << status;
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = (std::stoul(m[1]) + 96 * 1024) * 1024;
    ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_AS, &limit, nullptr), 0) << std::strerror(errno);
    size_t failed = count("Upgrade finished [FAIL]\n"), succeeded = count("Upgrade finished [OK]\n");
    runBy({"0xa0002", "0", "0", "--text", http.url("/huge.cfg")});
    EXPECT_TRUE(sink.has("Out of memory while parsing [/tmp/xxx.cfg], nothing more of it is applied\n")) << sink.all();
    EXPECT_GT(count("Upgrade finished [FAIL]\n"), failed) << sink.all();
    EXPECT_EQ(count("Upgrade finished [OK]\n"), succeeded) << sink.all();
    EXPECT_TRUE(daemon.running());
    std::string out;
    EXPECT_EQ(ctl({"send", "autoServer", "0xa0001"}, &out), 0);
    EXPECT_EQ(ctl({"stop"}), 0);
    EXPECT_EQ(daemon.wait(10000), 0);
}

// A GUI that takes the notices but never answers: each wait ends after the setting's time
// and the run goes on as without a GUI.
TEST_F(ProvisionTest, MuteGuiHoldsTheRunOnlyForTheReplyWait) {
    settings("bEnablePoweron = 1\nurl_priority = 0\nPeerReplyTimeout = 1\nstrServerURL = " + http.url("/"));
    ASSERT_TRUE(startPeer(net, "netServer", {"0x2012=1"}));
    ASSERT_TRUE(startPeer(cfg, "configServer", {"0xd0006=1"}));
    int mute = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(mute, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = root.host("/tmp/.msgbus/app_hxPhone");
    ASSERT_LT(path.size(), sizeof(addr.sun_path));
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::bind(mute, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << std::strerror(errno);
    ASSERT_TRUE(startDaemon());
    // The call check keeps its own 10 s; the upgrade notices wait one second each.
    EXPECT_TRUE(waitRuns(1, 40000)) << sink.all();
    EXPECT_TRUE(sink.has("GUI did not answer 0xb000b within 1000 ms, go on without it\n")) << sink.all();
    EXPECT_TRUE(sink.has("GUI did not answer 0xb000c within 1000 ms, go on without it\n")) << sink.all();
    EXPECT_EQ(systemIni("Time", "NtpServer1"), "ntp.site");
    ::close(mute);
}

// The plain text of an encrypted file, with its passwords, is gone from /tmp after the run.
TEST_F(ProvisionTest, EncryptedRunLeavesNoPlainTextInTmp) {
    unsigned char key[kCfgAesKeySize];
    aesKeyFromText("C0mmonK3y-site", key);
    std::string cipher;
    ASSERT_TRUE(encryptConfigData(commonFile("ntp.secret", "account.1.password = Sup3rSecretPw\n"), key, cipher));
    serve("enc/common.cfg", cipher);
    settings("bEnablePoweron = 1\nurl_priority = 0\nIgnoreMac = 1\nstrKeyAES16 = C0mmonK3y-site\nstrServerURL = " +
             http.url("/enc/"));
    startPeers();
    ASSERT_TRUE(startDaemon());
    ASSERT_TRUE(waitRuns(1)) << sink.all();
    EXPECT_EQ(systemIni("Time", "NtpServer1"), "ntp.secret");
    for (const std::string& rel : listHostTree(root.host("/tmp"))) {
        std::string text = readHostFile(root.host("/tmp" + rel));
        EXPECT_EQ(text.find("Sup3rSecretPw"), std::string::npos) << rel;
        EXPECT_EQ(text.find("ntp.secret"), std::string::npos) << rel;
    }
}

}  // namespace
