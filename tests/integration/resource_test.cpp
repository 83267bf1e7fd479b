// Resource files over whole runs: the real daemon with the shipped translator map, the
// site's files on a loopback HTTP server, and `zaprctl peer` playing the applications.
// A first run installs one of each kind; a second run of the same file finds each one
// unchanged and writes nothing, whether the server answers it 304 or sends it again.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <string>

#include "phoneDaemonTest.h"
#include "process.h"
#include "resourceFiles.h"
#include "runReport.h"
#include "servers.h"
#include "testRoot.h"

namespace {

const char kMac[] = "0a1b2c3d4e5f";

struct stamp {
    ino_t ino;
    timespec mtime;
    bool operator==(const stamp& o) const {
        return ino == o.ino && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
    }
};
std::ostream& operator<<(std::ostream& os, const stamp& s) {
    return os << "inode " << s.ino << " mtime " << s.mtime.tv_sec << "." << s.mtime.tv_nsec;
}

class ResourceRunTest : public phoneDaemonTest {
protected:
    void SetUp() override {
        phoneDaemonTest::SetUp();
        if (!baseSetUpDone()) return;
        ASSERT_TRUE(makeTestPki(pkiDir.path(), pki));
    }

    std::string url(const std::string& name) const { return http.url("/res/" + name); }

    void makeSite() {
        ::mkdir(site.file("res").c_str(), 0755);
        ASSERT_TRUE(makeWavFile(site.file("res/Ring1.wav"), 4000, 3));
        picture(site.file("res/lobby.png"), 320, 200);
        picture(pkiDir.file("alice.png"), 200, 200);
        site.write("res/site-ca.crt", readHostFile(pki.caCert));
        site.write("res/WebServer.pem", readHostFile(pki.clientPem));
        ASSERT_TRUE(makeTarArchive(pkiDir.file("photo.tar"), {{tarMember::COPY, "alice.png", pkiDir.file("alice.png")}}));
        ASSERT_TRUE(makeTarArchive(site.file("res/contacts.tar"),
                                   {{tarMember::FILE, "ContactData.xml", "<contacts><c name=\"Alice\"/></contacts>"},
                                    {tarMember::COPY, "photo.tar", pkiDir.file("photo.tar")}}));
        ASSERT_TRUE(makeTarArchive(site.file("res/custom.bin"),
                                   {{tarMember::DIR, "factory", ""},
                                    {tarMember::FILE, "factory/user/site.ini", "[site]\nname = lobby\n"}}));
        site.write("res/plan.xml", "<dialrule><Data Prefix=\"0\" Replace=\"\" LineID=\"1\"/></dialrule>");
        site.write("common.cfg", "#!version:1.0.0.1\n"
                                 "ringtone.url = " + url("Ring1.wav") + "\n"
                                 "wallpaper.url = " + url("lobby.png") + "\n"
                                 "trusted_cert.url = " + url("site-ca.crt") + "\n"
                                 "server_cert.url = " + url("WebServer.pem") + "\n"
                                 "contact_archive.url = " + url("contacts.tar") + "\n"
                                 "custom_config.url = " + url("custom.bin") + "\n"
                                 "dialplan.url = " + url("plan.xml") + "\n"
                                 "dialplan.rule.2 = 1,9,00,1\n"
                                 "screen_saver.delete = delete_all\n");
        site.write(std::string(kMac) + ".cfg", "#!version:1.0.0.1\n");
    }

    void picture(const std::string& hostFile, int w, int h) {
        std::string out;
        ASSERT_EQ(runProgram({"/usr/bin/convert", "-size", std::to_string(w) + "x" + std::to_string(h),
                              "gradient:red-blue", "PNG:" + hostFile},
                             &out),
                  0)
            << out;
    }

    // Every regular file below the phone's lasting directories, with what tells a rewrite.
    // The files the run's work left, but the run report, which every run writes.
    std::map<std::string, stamp> lasting() const {
        std::map<std::string, stamp> out;
        for (const char* dir : {"/config", "/data"})
            for (const std::string& rel : listHostTree(root.host(dir))) {
                struct stat st {};
                if (dir + rel == kReportFile) continue;
                if (::lstat(root.host(dir + rel).c_str(), &st) == 0 && S_ISREG(st.st_mode))
                    out[dir + rel] = {st.st_ino, st.st_mtim};
            }
        return out;
    }

    bool waitRuns(size_t n) {
        for (int waited = 0; waited < 30000; waited += 10) {
            if (sink.count("Autoprovision End >>>\n") >= n) return true;
            ::usleep(10000);
        }
        return false;
    }

    tempDir pkiDir;
    testPki pki;
};

struct serverKind {
    const char* name;
    const char* control;  // of the HTTP server
    size_t notModified;   // answers of the second run taken as 304
};
std::ostream& operator<<(std::ostream& os, const serverKind& k) { return os << k.name; }

class ResourceRunServers : public ResourceRunTest, public ::testing::WithParamInterface<serverKind> {};

TEST_P(ResourceRunServers, EveryKindInstallsOnceAndAnUnchangedRunWritesNothing) {
    if (devActionsAreReal()) GTEST_SKIP() << "tools run against the device's own paths";
    makeSite();
    http.control(GetParam().control);
    root.write("/config/system/system.ini", "[AutoProvision]\nstrCommName = common.cfg\nbEnablePNP = 0\n"
                                            "bEnablePoweron = 1\nurl_priority = 0\nstrServerURL = " +
                                                http.url("/") + "\n[sipServerOptions]\nnLogLevel = 6\n");
    root.write("/config/screensaver/old.jpg", "old picture");
    root.write("/config/screensaver/old.jpg.MD5", "0123456789abcdef0123456789abcdef");
    root.write("/tmp/plovant_dhcp_options", "the daemon's own");
    startPeers({"0x30007=1", "0xb000b=1", "0xb000c=1", "0x10007=1"});

    // The custom configuration asks for a reboot: the first run ends the daemon.
    ASSERT_TRUE(startDaemon());
    EXPECT_EQ(daemon.wait(60000), 0) << sink.all();
    sink.drain();
    ASSERT_TRUE(root.exists("/tmp/.reboot")) << sink.all();
    EXPECT_EQ(root.read("/config/ringtone/Ring1.wav"), readHostFile(site.file("res/Ring1.wav")));
    EXPECT_TRUE(root.exists("/config/wallpaper/lobby.png"));
    EXPECT_NE(root.read("/config/wallpaper/lobby.png"), readHostFile(site.file("res/lobby.png")));  // scaled
    // The CA's copy, the side file and, from a server with validators, their record.
    EXPECT_EQ(listHostNames(root.host("/config/certs/ca")).size(), GetParam().notModified ? 3u : 2u) << sink.all();
    EXPECT_TRUE(root.exists("/config/certs/ca/site-ca.crt.MD5"));
    EXPECT_EQ(root.read("/config/certs/server/WebServer.pem"), readHostFile(pki.clientPem)) << sink.all();
    EXPECT_NE(root.read("/config/data/contact_xported.xml").find("Alice"), std::string::npos) << sink.all();
    EXPECT_TRUE(root.exists("/config/data/photo/alice.png")) << sink.all();
    EXPECT_EQ(root.read("/config/user/site.ini"), "[site]\nname = lobby\n") << sink.all();
    const std::string plan = root.read("/config/data/dialplan.xml");
    EXPECT_NE(plan.find("Prefix=\"0\""), std::string::npos) << plan;
    EXPECT_NE(plan.find("Prefix=\"9\" Replace=\"00\" LineID=\"1\""), std::string::npos) << plan << sink.all();
    EXPECT_EQ(listHostNames(root.host("/config/screensaver")), std::set<std::string>{});
    EXPECT_EQ(root.read("/tmp/plovant_dhcp_options"), "the daemon's own");
    EXPECT_EQ(sink.count("MD5 is same\n"), 0u) << sink.all();

    // The phone comes back up and runs the same file again.
    const std::map<std::string, stamp> installed = lasting();
    ::unlink(root.host("/tmp/.reboot").c_str());
    const size_t runs = sink.count("Autoprovision End >>>\n");
    ASSERT_TRUE(startDaemon());
    ASSERT_TRUE(waitRuns(runs + 1)) << sink.all();
    sink.drain();
    const size_t covers = sink.count("MD5 is same\n") - sink.count("Bin MD5 is same\n");
    EXPECT_EQ(covers, 7u) << sink.all();                     // ringtone ... dial plan
    EXPECT_EQ(sink.count("Bin MD5 is same\n"), 2u);          // the rule edit and the delete
    // Each cover; the common file names resources, so it always comes whole, and the MAC
    // file holds no setting, so no run ever keeps its validators.
    EXPECT_EQ(sink.count("Not modified (304) ["), GetParam().notModified) << sink.all();
    EXPECT_FALSE(root.exists("/tmp/.reboot"));
    const std::map<std::string, stamp> now = lasting();
    for (const auto& f : installed) {
        auto it = now.find(f.first);
        if (it == now.end()) {
            ADD_FAILURE() << f.first << " is gone";
        } else {
            EXPECT_EQ(it->second, f.second) << f.first << " was written again";
        }
    }
    for (const auto& f : now) EXPECT_TRUE(installed.count(f.first)) << f.first << " is new";
}

const serverKind kServers[] = {
    {"Validators", "", 7},
    {"NoValidators", "etag=0\nlast_modified=0\n", 0},
};
INSTANTIATE_TEST_SUITE_P(Servers, ResourceRunServers, ::testing::ValuesIn(kServers),
                         [](const ::testing::TestParamInfo<serverKind>& info) { return std::string(info.param.name); });

}  // namespace
