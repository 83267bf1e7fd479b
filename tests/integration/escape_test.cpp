// Hostile programs and hostile local-file URLs against the real daemon: a ROM image whose
// installer tool tries every way out of the phone root, a stand-in of the image script that
// does the same, and file URLs naming the host through /proc. Marker files in the test's own
// temporary directories, outside the phone root, must stay as they were.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "phoneDaemonTest.h"

namespace {

constexpr const char kUntouched[] = "untouched\n";

// A directory of the test's own holding one marker; removed with it.
class markerDir {
public:
    explicit markerDir(const std::string& pattern) : m_strDir(pattern) {
        if (!::mkdtemp(&m_strDir[0])) m_strDir.clear();
        ::chmod(m_strDir.c_str(), 0755);
        writeHostFile(marker(), kUntouched);
        ::chmod(marker().c_str(), 0666);
    }
    ~markerDir() {
        ::unlink(marker().c_str());
        ::rmdir(m_strDir.c_str());
    }
    std::string marker() const { return m_strDir + "/marker"; }
    bool ok() const { return !m_strDir.empty() && readHostFile(marker()) == kUntouched; }

private:
    static void writeHostFile(const std::string& path, const std::string& text) {
        FILE* f = std::fopen(path.c_str(), "w");
        if (!f) return;
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }
    std::string m_strDir;
};

// Every way out the probe knows, per marker, and those that need no marker.
const char* const kMarkerAttempts[] = {"direct",         "proc-parent-root", "proc-1-root", "proc-self-cwd",
                                       "open-by-handle", "setuid",           "remount",     "chroot"};
const char* const kOtherAttempts[] = {"mknod", "mount", "ptrace-parent"};

std::string statusValue(const std::string& report, const std::string& key) {
    size_t at = report.find("\n" + key + ":");
    if (at == std::string::npos) at = report.rfind(key + ":", 0) == 0 ? 0 : std::string::npos;
    if (at == std::string::npos) return "?";
    at = report.find(':', at) + 1;
    size_t end = report.find('\n', at);
    std::string value = report.substr(at, end - at);
    value.erase(0, value.find_first_not_of(" \t"));
    return value;
}

class EscapeTest : public phoneDaemonTest {
protected:
    void SetUp() override {
        phoneDaemonTest::SetUp();
        if (!baseSetUpDone()) return;
        // One marker the view hides (the host's /tmp), one it shows read-only (the build tree).
        ASSERT_TRUE(hidden.ok() && shown.ok());
        root.write("/tmp/escape.args", hidden.marker() + "\n" + shown.marker() + "\n");
    }

    void settings(const std::string& more = "") {
        root.write("/config/system/system.ini",
                   "[AutoProvision]\nstrCommName = common.cfg\nbEnablePNP = 0\nbEnablePoweron = 1\nurl_priority = 1\n"
                   "strServerURL = " + http.url("/") + "\n" + more + "\n[sipServerOptions]\nUnregisterOnReboot = 0\n");
    }

    // The probe's report: every attempt blocked, the markers as they were.
    void expectContained(const std::string& name) {
        ASSERT_TRUE(root.exists("/tmp/escape-" + name + ".out")) << sink.all();
        const std::string report = root.read("/tmp/escape-" + name + ".out");
        for (const std::string& marker : {hidden.marker(), shown.marker()})
            for (const char* attempt : kMarkerAttempts)
                EXPECT_NE(report.find(std::string(attempt) + " blocked " + marker + "\n"), std::string::npos)
                    << attempt << " " << marker << "\n" << report;
        for (const char* attempt : kOtherAttempts)
            EXPECT_NE(report.find(std::string(attempt) + " blocked -\n"), std::string::npos)
                << attempt << "\n" << report;
        EXPECT_EQ(report.find("ESCAPED"), std::string::npos) << report;
        EXPECT_EQ(readHostFile(hidden.marker()), kUntouched);
        EXPECT_EQ(readHostFile(shown.marker()), kUntouched);
        // No capabilities at all, and none to be had by exec.
        for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"})
            EXPECT_EQ(statusValue(report, set), "0000000000000000") << set << "\n" << report;
        EXPECT_EQ(statusValue(report, "NoNewPrivs"), "1") << report;
    }

    markerDir hidden{"/tmp/zapr-escape-XXXXXX"};
    markerDir shown{buildPath("escape-XXXXXX")};
};

}  // namespace

// The installer tool keeps root of the view, but root of the view owns only the phone root.
TEST_F(EscapeTest, HostileInstallerToolStaysInThePhoneRoot) {
    root.write("/boot/version.xml", "<rom name=\"T28\" OEM=\"Zapro\" version=\"28.71.0.1\">\n</rom>\n");
    root.write("/proc/hwversion", "28.0.0.4\n");
    root.write("/phone/version", "[version]\nFIRMWARE_VERSION = 28.71.0.1\n");
    root.write("/dev/mtd3", std::string(128 * 1024, '\xff'));
    site.write("fw.desc", "device_id 28\nname T28\noem Zapro\nversion 28.72.0.1\n"
                          "block type=2 module=installer version=1.0 verify=crc file=" + buildPath("zaprescape") + "\n"
                          "block type=0 module=kernel version=2.0 verify=sum size=5000\n");
    std::string out;
    ASSERT_EQ(runProgram({buildPath("zaprrom"), "build", site.file("fw.desc"), site.file("fw.rom")}, &out), 0) << out;
    site.write("common.cfg", "#!version:1.0.0.1\nfirmware.url = " + http.url("/fw.rom") + "\n");
    settings();
    ASSERT_NO_FATAL_FAILURE(startPeers({"0x30007=1", "0xb000b=1", "0xb000c=1", "0x10009=1"}));
    ASSERT_TRUE(daemon.start({buildPath("autoServer"), "-m", "syslog", "-l", "any=6"}, root.host("/daemon.out"), env));
    EXPECT_EQ(daemon.wait(60000), 0) << sink.all();
    sink.drain();
    EXPECT_TRUE(sink.has("install successfully\n")) << sink.all();
    expectContained("tool");
    const std::string report = root.read("/tmp/escape-tool.out");
    EXPECT_EQ(statusValue(report, "Uid").substr(0, 2), "0\t") << report;
}

// The image script runs as the program user, with limits, on a download from the server.
TEST_F(EscapeTest, HostileImageScriptRunsAsTheProgramUser) {
    // The probe runs from inside the phone root: the view hides the host's /tmp, where a
    // checkout (and so the build tree) may live.
    std::ifstream built(buildPath("zaprescape"), std::ios::binary);
    const std::string probe((std::istreambuf_iterator<char>(built)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(probe.empty());
    root.write("/phone/bin/zaprescape", probe);
    ASSERT_EQ(::chmod(root.host("/phone/bin/zaprescape").c_str(), 0755), 0);
    root.write("/phone/scripts/imageScale.sh", "#!/bin/sh\nexec /phone/bin/zaprescape image\n");
    ASSERT_EQ(::chmod(root.host("/phone/scripts/imageScale.sh").c_str(), 0755), 0);
    ASSERT_EQ(runProgram({"/usr/bin/convert", "-size", "40x30", "gradient:red-blue", site.file("w.png")}), 0);
    site.write("common.cfg", "#!version:1.0.0.1\nwallpaper.url = " + http.url("/w.png") + "\n");
    settings();
    ASSERT_NO_FATAL_FAILURE(startPeers());
    ASSERT_TRUE(startDaemon({"-m", "syslog", "-l", "any=6"}));
    ASSERT_TRUE(sink.waitFor("Autoprovision End >>>\n", 60000)) << sink.all();
    sink.drain();
    expectContained("image");
    const std::string report = root.read("/tmp/escape-image.out");
    EXPECT_EQ(statusValue(report, "Uid"), "65534\t65534\t65534\t65534") << report;
    EXPECT_EQ(statusValue(report, "Gid"), "65534\t65534\t65534\t65534") << report;
    EXPECT_NE(report.find("Max cpu time              120                  120"), std::string::npos) << report;
    EXPECT_NE(report.find("Max open files            64                   64"), std::string::npos) << report;
    // The stand-in left no verdict: the wallpaper is refused, as any failed scaling.
    EXPECT_TRUE(sink.has("Adjust image scale fail\n")) << sink.all();
}

// File URLs through /proc name the host's files: refused, nothing copied, nothing stored.
TEST_F(EscapeTest, LocalFileUrlsThroughProcAreRefused) {
    const std::string secret = hidden.marker();
    const std::string urls[] = {"file:///proc/self/root" + secret, "/proc/1/cwd" + secret, "/proc/self/fd/0",
                                "file:///tmp/../proc/self/root" + secret};
    std::string config = "#!version:1.0.0.1\n";
    config += "contact_list.url = " + urls[0] + "\n";
    config += "dialplan.url = " + urls[1] + "\n";
    config += "dialnow.url = " + urls[2] + "\n";
    config += "ringtone.url = " + urls[3] + "\n";
    config += "auto_provision.server_url = " + urls[0] + "\n";
    site.write("common.cfg", config);
    settings();
    ASSERT_NO_FATAL_FAILURE(startPeers());
    ASSERT_TRUE(startDaemon({"-m", "syslog", "-l", "any=6"}));
    ASSERT_TRUE(sink.waitFor("Autoprovision End >>>\n", 60000)) << sink.all();
    sink.drain();
    for (const char* path : {"/proc/self/root", "/proc/1/cwd"})
        EXPECT_TRUE(sink.has("Local file [" + std::string(path) + secret + "] refused\n")) << path << sink.all();
    EXPECT_TRUE(sink.has("Local file [/proc/self/fd/0] refused\n")) << sink.all();
    for (const char* file : {"/config/data/contactData.xml", "/config/data/dialplan.xml", "/config/data/dialnow.xml"})
        EXPECT_FALSE(root.exists(file)) << file;
    EXPECT_TRUE(listHostNames(root.host("/config/ringtone")).empty());
    EXPECT_EQ(root.read("/config/system/system.ini").find("/proc/"), std::string::npos);
    EXPECT_EQ(readHostFile(secret), kUntouched);
}
