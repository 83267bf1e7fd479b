// Power cuts and full disks on every path that writes the phone's lasting files. A power
// cut at any moment leaves each file in its old version or its new one, never empty,
// mixed or half-written; a full disk fails the write with a log record and keeps the
// old version.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "autoParser.h"
#include "binUpgrader.h"
#include "cfgCrypto.h"
#include "crashReplay.h"
#include "fileUpgrader.h"
#include "log.h"
#include "logSink.h"
#include "phoneFiles.h"
#include "platform/deviceLib.h"
#include "platform/files.h"
#include "platform/root.h"
#include "platform/settings.h"
#include "platform/settingsIni.h"
#include "platform/transfer.h"
#include "resourceFiles.h"
#include "runHooks.h"
#include "servers.h"
#include "sysutil.h"
#include "testClock.h"
#include "testRoot.h"
#include "zaproTranslator.h"

namespace {

using files = crashReplay::files;

void put(const std::string& phone, const std::string& content) {
    fsMakeDirs(phone.substr(0, phone.rfind('/')).c_str());
    ASSERT_TRUE(fsWriteFileAtomic(phone.c_str(), content));
}

// What one write path needs besides the phone root: a server and files to serve.
struct scratch {
    tempDir served;
    std::unique_ptr<httpServer> http;
};

const testPki& pki() {
    static tempDir dir;
    static testPki made;
    static bool ok = makeTestPki(dir.path(), made);
    EXPECT_TRUE(ok);
    return made;
}

// One path that writes lasting files: prepare writes the old versions, write runs the
// path (true when it says it succeeded); each judged file must be old or new at any crash.
struct writePath {
    const char* name;
    std::function<void(scratch&)> prepare;
    std::function<bool(scratch&)> write;
    std::vector<std::string> judged;
    // More on one crash state, knowing both versions; "" when sound.
    std::function<std::string(const crashReplay::files& state, const files& before, const files& after)> extra;
};

// A settings group is in a file whole or not at all.
auto groupWhole(const std::string& file, const std::string& section, std::vector<std::string> keys) {
    return [=](const files& state, const files& before, const files& after) -> std::string {
        auto valuesIn = [&](const files& set) {
            iniLines ini;
            ini.parse(versionOf(set, file).value_or(""));
            std::vector<std::string> out;
            for (const std::string& key : keys) out.push_back(ini.find(section, key) ? *ini.find(section, key) : "-");
            return out;
        };
        std::vector<std::string> now = valuesIn(state);
        if (now == valuesIn(before) || now == valuesIn(after)) return "";
        return file + ": the group [" + section + "] is half applied";
    };
}

// A record that claims the new version of file holds only when file is new too.
auto claimHolds(const std::string& record, const std::string& file) {
    return [=](const files& state, const files&, const files& after) -> std::string {
        if (versionOf(state, record) != versionOf(after, record)) return "";
        if (versionOf(state, file) == versionOf(after, file)) return "";
        return record + " claims a version of " + file + " that is not on disk";
    };
}

const char* const kIni = "/config/system/system.ini";
const char* const kPasswords = "/config/data/htpasswd";
const char* const kRing = "/config/ringtone/Ring1.wav";

void flushGroup(const char* file, const char* section, const std::vector<std::pair<const char*, const char*>>& kv) {
    settingsBatch batch;
    regHandle h = registryOpen(file, section);
    for (const auto& p : kv) registrySetString(h, p.first, p.second);
}

bool installRingtone(scratch& s) {
    zaproItem item;
    item.kind = "bin";
    item.name = item.usage = "cover.ringtone";
    item.path = "/config/ringtone/";
    item.value = s.http->url("/Ring1.wav");
    zaproItemGroup group{&item};
    auto upgrader = createUpgrader(UPGRADER_BIN);
    return upgrader && upgrader->upgradeItems(group);
}

const std::vector<writePath>& writePaths() {
    static const std::vector<writePath> table = {
        {"IniFlushOfAGroup",
         [](scratch&) { put(kIni, "[AutoProvision]\nstrServerURL=http://old/\nnRepeatMinutes=10\n[Other]\nx=1\n"); },
         [](scratch&) {
             flushGroup(kIni, "AutoProvision", {{"strServerURL", "http://new/"}, {"nRepeatMinutes", "20"}});
             return kobRegFlushAllFile();
         },
         {kIni},
         groupWhole(kIni, "AutoProvision", {"strServerURL", "nRepeatMinutes"})},
        {"IniFlushCreatesTheFile",
         [](scratch&) {},
         [](scratch&) {
             flushGroup("/config/user/voip/sipAccount0.cfg", "account", {{"Label", "A"}, {"Enable", "1"}});
             return kobRegFlushAllFile();
         },
         {"/config/user/voip/sipAccount0.cfg"},
         groupWhole("/config/user/voip/sipAccount0.cfg", "account", {"Label", "Enable"})},
        {"RedirectFile",
         [](scratch&) { put("/tmp/Redirect", "[Redirect]\nState=1\n"); },
         [](scratch&) { return kobSetProfileInt("/tmp/Redirect", "Redirect", "State", 2); },
         {"/tmp/Redirect"},
         nullptr},
        {"WebPasswordFile",
         [](scratch&) { put(kPasswords, "admin:oldhash0123456789\nuser:userhash\n"); },
         [](scratch&) { return savePasswordFile(kPasswords, {{"admin", "newhashABCDEFGHIJ"}, {"user", "userhash"}}); },
         {kPasswords},
         nullptr},
        {"ResourceAndItsDigestSideFile",
         [](scratch& s) {
             ASSERT_TRUE(makeWavFile(s.served.file("Ring1.wav"), 3000, 1));
             put(kRing, readHostFile(s.served.file("Ring1.wav")));
             put(std::string(kRing) + ".MD5", md5OfFile(kRing));
             ASSERT_TRUE(makeWavFile(s.served.file("Ring1.wav"), 3000, 2));
             s.http = std::make_unique<httpServer>();
             ASSERT_TRUE(s.http->start(s.served.path()));
         },
         installRingtone,
         {kRing, std::string(kRing) + ".MD5"},
         claimHolds(std::string(kRing) + ".MD5", kRing)},
        {"TrustedCaInstall",
         [](scratch&) { put("/tmp/ca.pem", readHostFile(pki().caCert)); },
         [](scratch&) { return dl_install_ca("/tmp/ca.pem") == 0; },
         {},  // the hashed names: every file below "/config/certs"
         nullptr},
        {"PhoneCertificateInstall",
         [](scratch&) {
             put("/config/certs/server/WebServer.pem", "old certificate\n");
             put("/tmp/WebServer.pem", readHostFile(pki().clientPem));
         },
         [](scratch&) { return dl_install_ser_ca("/tmp/WebServer.pem") == 0; },
         {"/config/certs/server/WebServer.pem"},
         nullptr},
        {"CustomLocalFile",
         [](scratch&) {
             put("/config/020000000001-local.cfg", "#!version:1\nfeatures.dnd=0\n");
             put(kAutoCfgFile, "#!version:1\nfeatures.dnd=1\nfeatures.ring=3\n");
         },
         [](scratch&) { return sysCopyFile(kAutoCfgFile, "/config/020000000001-local.cfg") == 0; },
         {"/config/020000000001-local.cfg"},
         nullptr},
        {"DeviceKeyOnFirstUse",
         [](scratch&) { fsMakeDir("/config"); },
         [](scratch&) {
             char sealed[kPwDataSize] = {0};
             return pw_data_encrypt("secret", sealed) == 0;
         },
         {"/config/.pwkey"},
         nullptr},
    };
    return table;
}

// The files a path is judged by: its own list, or every file below "/config/certs".
std::vector<std::string> judgedFiles(const writePath& p, const files& after) {
    if (!p.judged.empty()) return p.judged;
    std::vector<std::string> out;
    for (const auto& f : after)
        if (f.first.rfind("/config/certs/", 0) == 0) out.push_back(f.first);
    return out;
}

files everything(const std::string& hostRoot) {
    files out;
    for (const std::string& rel : listHostTree(hostRoot)) {
        struct stat st {};
        if (::lstat((hostRoot + rel).c_str(), &st) == 0 && S_ISREG(st.st_mode)) out[rel] = readHostFile(hostRoot + rel);
    }
    return out;
}

class minimalHooks : public autoRunHooks {
public:
    void RequestReboot() override {}
    bool IsRebootPending() const override { return false; }
    void NotifyGuiUpgrade(int, bool) override {}
    int WaitTalkIdle(int) override { return 1; }
};

// Replays a path's power cuts and judges each state; the number of states checked.
size_t replayPath(const testRoot& root, scratch& s, const writePath& p) {
    settingsResetForTests();
    p.prepare(s);
    settingsResetForTests();
    const files before = everything(root.dir());
    crashReplay replay(root.dir());
    EXPECT_TRUE(p.write(s));
    replay.stop();
    const files after = everything(root.dir());
    const std::vector<std::string> names = judgedFiles(p, after);
    EXPECT_FALSE(names.empty());
    for (const std::string& name : names) EXPECT_NE(versionOf(before, name), versionOf(after, name)) << name;

    crashReplay::result r = replay.replay([&](const files& state) -> std::string {
        for (const std::string& name : names) {
            std::string fault = oldOrNew(state, name, versionOf(before, name), versionOf(after, name));
            if (!fault.empty()) return fault;
        }
        return p.extra ? p.extra(state, before, after) : "";
    });
    for (size_t i = 0; i < r.faults.size() && i < 5; ++i) ADD_FAILURE() << r.faults[i];
    // Once the path said it succeeded, the new version is on disk whatever comes.
    const files durable = replay.durableAtEnd();
    for (const std::string& name : names)
        EXPECT_EQ(versionOf(durable, name), versionOf(after, name)) << name << " is not durable on return";
    std::printf("%s: %zu changes, %zu crash states\n", p.name, replay.operations(), r.states);
    return r.states;
}

class crashTest : public ::testing::TestWithParam<writePath> {
protected:
    testRoot root;
    testClock clock;
};

TEST_P(crashTest, EveryPowerCutLeavesTheOldOrTheNewVersion) {
    scratch s;
    EXPECT_GT(replayPath(root, s, GetParam()), 2u);
}

INSTANTIATE_TEST_SUITE_P(WritePaths, crashTest, ::testing::ValuesIn(writePaths()),
                         [](const ::testing::TestParamInfo<writePath>& info) { return info.param.name; });

// The replay itself: a write that skips the fsync before its rename, or leaves a file
// half written, is caught.
TEST(CrashReplay, CatchesARenameBeforeTheDataIsDurable) {
    testRoot root;
    put("/config/a.txt", "old version");
    crashReplay replay(root.dir());
    {
        chFileStdio out("/config/a.txt.new", "wb");
        ASSERT_TRUE(out.IsFileOpened());
        const std::string text = "new version";
        ASSERT_EQ(out.Write(text.data(), 1, text.size()), text.size());
    }
    ASSERT_TRUE(fsRename("/config/a.txt.new", "/config/a.txt"));
    replay.stop();
    std::vector<std::string> seen;
    crashReplay::result r = replay.replay([&](const files& state) {
        seen.push_back(versionOf(state, "/config/a.txt").value_or("<none>"));
        return oldOrNew(state, "/config/a.txt", std::string("old version"), std::string("new version"));
    });
    EXPECT_FALSE(r.faults.empty());
    EXPECT_NE(std::find(seen.begin(), seen.end(), ""), seen.end());       // empty
    EXPECT_NE(std::find(seen.begin(), seen.end(), "new v"), seen.end());  // cut short
    // Nothing was synced: on return the old version is all the disk surely holds.
    EXPECT_EQ(versionOf(replay.durableAtEnd(), "/config/a.txt"), std::string("old version"));
}

// The MD5 record of a configuration file says its settings are applied: a power cut may
// never leave the record on disk without the settings.
TEST(CrashReplay, Md5RecordNeverClaimsSettingsThatAreNotOnDisk) {
    testRoot root;
    testClock clock;
    minimalHooks hooks;
    setRunHooks(&hooks);
    settingsResetForTests();
    root.write("/config/zaproTranslator.xml", R"(<?xml version="1.0"?>
<zaproTranslator><cfg>
  <object name="features" path="/config/user/user.ini" section="Features">
    <item name="dnd" key="bDND"/><item name="ring" key="nRing"/>
  </object>
</cfg></zaproTranslator>
)");
    ASSERT_TRUE(zaproTranslator::getInstance()->loadTransData("/config/zaproTranslator.xml"));
    root.write("/config/user/user.ini", "[Features]\nbDND=0\nnRing=1\n");
    root.write(kAutoCfgFile, "#!version:1\nfeatures.dnd=1\nfeatures.ring=3\n");
    const std::string md5 = md5OfFile(kAutoCfgFile);
    crashReplay replay(root.dir());
    {
        autoParser parser;
        ASSERT_EQ(parser.parseAndApply(false), 0);
    }
    replay.stop();
    setRunHooks(nullptr);
    zaproTranslator::releaseInstance();
    ASSERT_EQ(kobGetProfileString(kIni, "OLD_VER", "MD5_CFG", ""), md5);

    crashReplay::result r = replay.replay([&](const files& state) -> std::string {
        iniLines system, user;
        system.parse(versionOf(state, kIni).value_or(""));
        user.parse(versionOf(state, "/config/user/user.ini").value_or(""));
        const std::string* record = system.find("OLD_VER", "MD5_CFG");
        if (!record || *record != md5) return "";
        const std::string* dnd = user.find("Features", "bDND");
        const std::string* ring = user.find("Features", "nRing");
        if (dnd && *dnd == "1" && ring && *ring == "3") return "";
        return "MD5_CFG claims the file applied, its settings are not on disk";
    });
    std::printf("Md5Record: %zu changes, %zu crash states\n", replay.operations(), r.states);
    EXPECT_TRUE(r.faults.empty()) << r.faults.size() << " states, first: " << r.faults.front();
}

// ---- full disks ----

template <class F>
int inChild(F body) {
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Takes every free block of the file system below hostDir.
void fillUp(const std::string& hostDir) {
    int fd = ::open((hostDir + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    char block[4096] = {0};
    while (::write(fd, block, sizeof(block)) > 0) {
    }
    while (::write(fd, block, 1) > 0) {
    }
    ::close(fd);
}

class fullDiskTest : public ::testing::TestWithParam<writePath> {};

// The child gets a private mount namespace with a small tmpfs as its phone root, so the
// host's mounts are never touched.
TEST_P(fullDiskTest, FailsWithALogRecordAndKeepsTheOldVersion) {
    const writePath& p = GetParam();
    testRoot root;
    pki();  // made by the parent: the child has no room for it
    const std::string mnt = root.host("/mnt");
    ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
    int code = inChild([&] {
        if (::unshare(CLONE_NEWNS) != 0) return 77;
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
        if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=256k") != 0) return 77;
        setPhoneRoot(mnt);
        settingsResetForTests();
        testClock clock;
        fsMakeDir("/dev");
        logSink sink(phonePath("/dev/log"));
        slogOpen("ZAPR", LOG_MODE_SYSLOG);
        slogAssignLevel(LOG_MOD_ANY, 6);
        scratch s;
        p.prepare(s);
        if (::testing::Test::HasFailure()) return 2;
        settingsResetForTests();
        const files before = everything(mnt);
        sink.drain(20);
        sink.clear();
        fillUp(mnt);
        if (p.write(s)) return 3;
        sink.drain(20);
        ::unlink((mnt + "/filler").c_str());
        files now = everything(mnt);
        now.erase("/filler");
        for (const auto& f : before)
            if (f.first != "/filler" && versionOf(now, f.first) != f.second) {
                std::fprintf(stderr, "%s changed\n", f.first.c_str());
                return 4;
            }
        for (const auto& f : now)
            if (!before.count(f.first)) {
                std::fprintf(stderr, "%s left behind\n", f.first.c_str());
                return 5;
            }
        bool logged = false;
        for (const std::string& r : sink.records())
            logged = logged || r.find("fail") != std::string::npos || r.find("Fail") != std::string::npos;
        if (!logged) {
            std::fprintf(stderr, "no failure logged: %s\n", sink.all().c_str());
            return 6;
        }
        return 0;
    });
    if (code == 77) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(code, 0) << p.name;
}

INSTANTIATE_TEST_SUITE_P(WritePaths, fullDiskTest, ::testing::ValuesIn(writePaths()),
                         [](const ::testing::TestParamInfo<writePath>& info) { return info.param.name; });

}  // namespace
