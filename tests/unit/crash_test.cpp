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
#include <cstring>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "autoParser.h"
#include "binParser.h"
#include "binUpgrader.h"
#include "cfgCrypto.h"
#include "crashReplay.h"
#include "fileFlash.h"
#include "firmware/bootEnv.h"
#include "firmware/firmwareUpgrade.h"
#include "firmware/romBuilder.h"
#include "romPlans.h"
#include "fileUpgrader.h"
#include "log.h"
#include "logSink.h"
#include "phoneFiles.h"
#include "platform/devactions.h"
#include "platform/deviceLib.h"
#include "platform/files.h"
#include "platform/root.h"
#include "platform/settings.h"
#include "platform/settingsIni.h"
#include "platform/transfer.h"
#include "pwdFile.h"
#include "resourceFiles.h"
#include "runHooks.h"
#include "runReport.h"
#include "servers.h"
#include "stubDevice.h"
#include "sysutil.h"
#include "testClock.h"
#include "testRoot.h"
#include "testSeams.h"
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

const testPki& pki() { return sharedTestPki(); }

// One path that writes lasting files: prepare writes the old versions, write runs the
// path (true when it says it succeeded); each judged file must be old or new at any crash.
struct writePath {
    const char* name;
    std::function<void(scratch&)> prepare;
    std::function<bool(scratch&)> write;
    std::vector<std::string> judged;
    // More on one crash state, knowing both versions; "" when sound.
    std::function<std::string(const crashReplay::files& state, const files& before, const files& after)> extra;
    // A judged file as its reader takes it ("" when the reader refuses it); null: as it is.
    std::function<std::string(const std::string& content)> seenAs = nullptr;
    // What the next start does before anyone reads the files; null: nothing.
    std::function<void()> restart = nullptr;
    // Judged only at the moment the path stopped recording, where the new versions must
    // be on disk whatever the disk chose.
    bool atEnd = false;
    // Needs room on a file system: the flash stand-in fills its partition in place, a
    // removal frees room, so neither can fail for a full disk.
    bool fullDisk = true;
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

// A tar resource: downloaded, unpacked into the work directory, copied into the folder.
bool installArchive(scratch& s) {
    zaproItem item;
    item.kind = "bin";
    item.name = item.usage = "cover.pack";
    item.fileType = "tar";
    item.path = "/config/pack/";
    item.value = s.http->url("/pack.tar");
    zaproItemGroup group{&item};
    auto upgrader = createUpgrader(UPGRADER_BIN);
    return upgrader && upgrader->upgradeItems(group);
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

// The boot environment on the flash stand-in, where the boot loader reads it.
struct envFlash {
    const char* description;  // "" for NOR
    uint32_t eraseSize;
    uint32_t envAt;
};
const envFlash kNor{"", kHostMtdEraseSize, 0};
const envFlash kNand{"type nand\nerasesize 16384\nwritesize 2048\n", 16384, 0};
const envFlash kNandBadFirst{"type nand\nerasesize 16384\nwritesize 2048\nbad 0x0\n", 16384, 16384};

std::string envBlockOf(const std::vector<std::string>& entries) {
    alignas(4) unsigned char block[kEnvBlockSize] = {0};
    size_t at = kEnvDataOffset;
    for (const std::string& e : entries) {
        std::memcpy(block + at, e.c_str(), e.size() + 1);
        at += e.size() + 1;
    }
    const uint32_t crc = romLayout::crc32(0, block + kEnvDataOffset, kEnvBlockSize - kEnvDataOffset);
    for (int i = 0; i < 4; ++i) block[i] = static_cast<unsigned char>(crc >> (8 * i));
    return std::string(reinterpret_cast<char*>(block), kEnvBlockSize);
}

void prepareEnv(const envFlash& f) {
    std::string flash(static_cast<size_t>(f.eraseSize) * 2, '\xff');
    flash.replace(f.envAt, kEnvBlockSize, envBlockOf({"bootdelay=1", "NeedSync=0", "HOST_NAME=old"}));
    put("/dev/mtd3", flash);
    if (*f.description) put("/dev/mtd3.mtd", f.description);
    fsMakeDir("/config");
}

// The block the boot loader takes: "" when its CRC is wrong (it falls back to defaults).
std::function<std::string(const std::string&)> bootLoaderBlock(const envFlash& f) {
    return [at = f.envAt](const std::string& flash) -> std::string {
        if (flash.size() < at + kEnvBlockSize) return "";
        std::string block = flash.substr(at, kEnvBlockSize);
        const auto* bytes = reinterpret_cast<const unsigned char*>(block.data());
        const uint32_t stored = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                                static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
        return romLayout::crc32(0, bytes + kEnvDataOffset, kEnvBlockSize - kEnvDataOffset) == stored ? block : "";
    };
}

writePath envRow(const char* name, const envFlash& flash) {
    return {name,
            [flash](scratch&) { prepareEnv(flash); },
            [](scratch&) {
                fileFlashActions actions;
                setDevActions(&actions);
                const int rc = envSet("HOST_NAME", "phone-7");
                setDevActions(nullptr);
                return rc == 0;
            },
            {"/dev/mtd3"},
            nullptr,
            bootLoaderBlock(flash),
            [] {
                fileFlashActions actions;
                setDevActions(&actions);
                envRecover();
                setDevActions(nullptr);
            },
            false,
            false};
}

// Runs no program: the tool's start is where recording ends.
class toolStart : public stubDeviceActions {
public:
    int runInstallerTool(const std::vector<std::string>&, runMode) override {
        fsSetRecorder(nullptr);
        return 0;
    }
};

bool streamAndStartTool(scratch&) {
    toolStart device;
    romFileStream rom("/tmp/image.rom");
    return rom.Open() && rom.loadVersionInfo() && rom.allocBuffers() && rom.openRomFile("/tmp/firmware.rom") &&
           rom.openToolFile("/tmp/firmware.too") && rom.streamRom() == 0 && rom.installTool(true, false, false);
}

void prepareRom(scratch&) {
    const romImagePlan plan = t28Image(
        {romBlock(2, "installer", "1.0", "#!/bin/sh\nexit 0\n"), romPatternBlock(0, "kernel", "2.0", 20000)});
    put("/tmp/image.rom", romImageBytes(plan));
    put("/boot/version.xml", "<rom name=\"T28\" OEM=\"Zapro\" version=\"28.71.0.1\">\n</rom>\n");
    writeState({{"/proc/hwversion", "28.0.0.4 extra\n"}}, phoneRoot());  // the kernel's place, not a phone path
}

// A digest side file is never left behind without its file.
auto sideFileHasItsFile(const std::string& file) {
    return [=](const files& state, const files&, const files&) -> std::string {
        if (!state.count(file + ".MD5") || state.count(file)) return "";
        return file + ".MD5 is left without " + file;
    };
}

runRecord reportedRun(int64_t started, const char* trigger) {
    runRecord run;
    run.nStarted = started;
    run.strTrigger = trigger;
    run.strResult = "ok";
    run.vFiles.resize(3);
    return run;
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
         {kRing},  // the side file is away while the install runs: old, new or none
         claimHolds(std::string(kRing) + ".MD5", kRing)},
        {"ArchiveUnpackedThenCopied",
         [](scratch& s) {
             put("/config/pack/a.txt", "old a");
             put("/config/pack/sub/b.txt", "old b");
             put("/config/pack/pack.tar.MD5", "0123456789abcdef0123456789abcdef");
             ASSERT_TRUE(makeTarArchive(s.served.file("pack.tar"), {{tarMember::FILE, "a.txt", "new a"},
                                                                     {tarMember::FILE, "sub/b.txt", "new b"}}));
             s.http = std::make_unique<httpServer>();
             ASSERT_TRUE(s.http->start(s.served.path()));
         },
         installArchive,
         // the side file is away while the install runs: old, new or none
         {"/config/pack/a.txt", "/config/pack/sub/b.txt"},
         [](const files& state, const files& before, const files& after) {
             std::string fault = claimHolds("/config/pack/pack.tar.MD5", "/config/pack/a.txt")(state, before, after);
             return fault.empty() ? claimHolds("/config/pack/pack.tar.MD5", "/config/pack/sub/b.txt")(state, before, after)
                                  : fault;
         }},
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
        {"RunReport",
         [](scratch&) {
             fsMakeDirs("/config");
             ASSERT_TRUE(runReportAppend(reportedRun(1, "power-on")));
         },
         [](scratch&) { return runReportAppend(reportedRun(2, "schedule")); },
         {kReportFile},
         nullptr,
         // As its reader takes it: a report that does not parse is lost whole.
         [](const std::string& content) {
             std::vector<runRecord> runs;
             return runReportParse(content, runs) ? runReportJson(runs) : std::string();
         }},
        {"DeviceKeyOnFirstUse",
         [](scratch&) { fsMakeDir("/config"); },
         [](scratch&) {
             char sealed[kPwDataSize] = {0};
             return pw_data_encrypt("secret", sealed) == 0;
         },
         {"/config/.pwkey"},
         nullptr},
        envRow("BootEnvironmentOnNor", kNor),
        envRow("BootEnvironmentOnNand", kNand),
        envRow("BootEnvironmentOnNandWithABadFirstBlock", kNandBadFirst),
        {"RomAndToolFilesWhenTheToolStarts",
         prepareRom,
         streamAndStartTool,
         {"/tmp/firmware.rom", "/tmp/firmware.too"},
         nullptr,
         nullptr,
         nullptr,
         true,
         false},
        {"ResourceDelete",
         [](scratch&) {
             put("/config/ringtone/Ring1.bin", "ring tone");
             put("/config/ringtone/Ring1.bin.MD5", md5OfFile("/config/ringtone/Ring1.bin"));
         },
         [](scratch&) {
             autoBinParser parser;
             return parser.Delete("/config/ringtone/", "tftp://localhost/Ring1.bin");
         },
         {"/config/ringtone/Ring1.bin", "/config/ringtone/Ring1.bin.MD5"},
         sideFileHasItsFile("/config/ringtone/Ring1.bin"),
         nullptr,
         nullptr,
         false,
         false},  // a removal takes no room
        {"ResourceDeleteAll",
         [](scratch&) {
             for (const char* name : {"/config/ringtone/A.bin", "/config/ringtone/B.tar"}) {
                 put(name, name);
                 put(std::string(name) + ".MD5", md5OfFile(name));
             }
         },
         [](scratch&) {
             autoBinParser parser;
             return parser.Delete("/config/ringtone/", "tftp://localhost/all");
         },
         {"/config/ringtone/A.bin", "/config/ringtone/A.bin.MD5", "/config/ringtone/B.tar",
          "/config/ringtone/B.tar.MD5"},
         [](const files& state, const files& before, const files& after) {
             std::string fault = sideFileHasItsFile("/config/ringtone/A.bin")(state, before, after);
             return fault.empty() ? sideFileHasItsFile("/config/ringtone/B.tar")(state, before, after) : fault;
         },
         nullptr,
         nullptr,
         false,
         false},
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

files everything(const std::string& hostRoot) { return filesBelow(hostRoot); }

class minimalHooks : public autoRunHooks {
public:
    void RequestReboot() override {}
    bool IsRebootPending() const override { return false; }
    void NotifyGuiUpgrade(int, bool) override {}
    int WaitTalkIdle(int) override { return 1; }
};

// The judged files of a set as their readers take them.
files seenIn(const writePath& p, const std::vector<std::string>& names, const files& set) {
    files out;
    for (const std::string& name : names)
        if (auto v = versionOf(set, name)) out[name] = p.seenAs ? p.seenAs(*v) : *v;
    return out;
}

// The files of a crash state once the next start has run on them.
files restarted(const writePath& p, const files& state, const std::string& currentRoot) {
    if (!p.restart) return state;
    tempDir dir;
    writeState(state, dir.path());
    setPhoneRoot(dir.path());
    p.restart();
    files out = everything(dir.path());
    setPhoneRoot(currentRoot);
    return out;
}

// Replays a path's power cuts and judges each state; the number of states checked.
size_t replayPath(const testRoot& root, scratch& s, const writePath& p) {
    settingsSeamReset();
    p.prepare(s);
    settingsSeamReset();
    const files before = everything(root.dir());
    crashReplay replay(root.dir());
    EXPECT_TRUE(p.write(s));
    replay.stop();
    const files after = everything(root.dir());
    const std::vector<std::string> names = judgedFiles(p, after);
    EXPECT_FALSE(names.empty());
    const files oldSeen = seenIn(p, names, p.atEnd ? after : before);
    const files newSeen = seenIn(p, names, after);
    for (const std::string& name : names) {
        if (!p.atEnd) {
            EXPECT_NE(versionOf(oldSeen, name), versionOf(newSeen, name)) << name;
        }
    }

    auto judgeState = [&](const files& state) -> std::string {
        const files now = seenIn(p, names, restarted(p, state, root.dir()));
        for (const std::string& name : names) {
            std::string fault = oldOrNew(now, name, versionOf(oldSeen, name), versionOf(newSeen, name));
            if (!fault.empty()) return fault;
        }
        return p.extra ? p.extra(state, before, after) : "";
    };
    crashReplay::result r = p.atEnd ? replay.replayAtEnd(judgeState) : replay.replay(judgeState);
    for (size_t i = 0; i < r.faults.size() && i < 5; ++i) ADD_FAILURE() << r.faults[i];
    // Once the path said it succeeded, the new version is on disk whatever comes.
    const files durable = seenIn(p, names, replay.durableAtEnd());
    for (const std::string& name : names)
        EXPECT_EQ(versionOf(durable, name), versionOf(newSeen, name)) << name << " is not durable on return";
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
    EXPECT_GT(replayPath(root, s, GetParam()), GetParam().atEnd ? 0u : 2u);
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
    settingsSeamReset();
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
        settingsSeamReset();
        testClock clock;
        fsMakeDir("/dev");
        logSink sink(phonePath("/dev/log"));
        slogOpen("ZAPR", LOG_MODE_SYSLOG);
        slogAssignLevel(LOG_MOD_ANY, 6);
        scratch s;
        p.prepare(s);
        if (::testing::Test::HasFailure()) return 2;
        settingsSeamReset();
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

std::vector<writePath> onFileSystems() {
    std::vector<writePath> out;
    for (const writePath& p : writePaths())
        if (p.fullDisk) out.push_back(p);
    return out;
}

INSTANTIATE_TEST_SUITE_P(WritePaths, fullDiskTest, ::testing::ValuesIn(onFileSystems()),
                         [](const ::testing::TestParamInfo<writePath>& info) { return info.param.name; });

}  // namespace
