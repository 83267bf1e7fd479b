// The archive parsers on real tar archives (made by libarchive's writer, crafted members
// included) in a temporary phone root; the parsers unpack them in-process.
#include <gtest/gtest.h>

#include <dirent.h>
#include <functional>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "resourceFiles.h"
#include "binParser.h"
#include "cfgCrypto.h"
#include "log.h"
#include "loggedRootTest.h"
#include "platform/settings.h"
#include "runHooks.h"
#include "sysutil.h"
#include "testClock.h"
#include "process.h"
#include "testRoot.h"
#include "testSeams.h"

namespace {

constexpr const char* kSystemIni = "/config/system/system.ini";

// Counts reboot requests; says whether the phone is idle.
class recordingHooks : public autoRunHooks {
public:
    void RequestReboot() override { ++reboots; }
    bool IsRebootPending() const override { return reboots > 0; }
    void NotifyGuiUpgrade(int, bool) override {}
    int WaitTalkIdle(int step) override {
        lastStep = step;
        return idle ? 1 : 0;
    }
    int reboots = 0;
    int lastStep = 0;
    bool idle = true;
};


class ArchiveTest : public loggedRootTest {
protected:
    ArchiveTest() { setRunHooks(&hooks); }
    ~ArchiveTest() override { setRunHooks(nullptr); }

    // The archive as the upgrader leaves it: downloaded to "/tmp/<name>".
    std::string archive(const std::string& name, const std::vector<tarMember>& members) {
        std::string path = "/tmp/" + name;
        EXPECT_TRUE(makeTarArchive(root.host(path), members));
        return path;
    }
    template <class Parser>
    bool install(const std::string& source, const std::string& target) {
        Parser parser;
        bool ok = parser.UpgradeFile(source, target);
        sink.drain(20);
        return ok;
    }
    std::set<std::string> tree(const std::string& phoneDir) const {
        return listHostTree(root.host(phoneDir));
    }

    testClock clock;
    recordingHooks hooks;
};

tarMember file(const std::string& name, const std::string& data) { return {tarMember::FILE, name, data}; }
tarMember link(const std::string& name, const std::string& to) { return {tarMember::SYMLINK, name, to}; }

TEST_F(ArchiveTest, TarArchiveAndNameTests) {
    root.write("/tmp/x.tar", "not an archive at all");
    root.write("/tmp/short.dat", std::string(300, 'a'));
    root.write("/tmp/plain.dat", std::string(1024, 'a'));
    archive("real.dat", {file("a", "1")});
    archive("factory.BIN", {file("factory/a", "1")});
    archive("factory.tar", {file("factory/a", "1")});
    struct Case {
        const char* source;
        bool factory;  // the custom factory parser, else the plain tar parser
        bool ok;
        const char* log;
    } cases[] = {
        {"/tmp/x.tar", false, true, nullptr},  // the name is enough
        {"/tmp/real.dat", false, true, "Tar magic number = [ustar]"},
        {"/tmp/plain.dat", false, false, "Tar format no support\n"},
        {"/tmp/short.dat", false, false, "Can't read 512 byte\n"},
        {"/tmp/factory.BIN", true, true, nullptr},
        {"/tmp/factory.tar", true, false, "FactoryBin [.tar] is not supported!\n"},
    };
    for (const Case& c : cases) {
        sink.clear();
        std::unique_ptr<autoBinParser> parser = createBinParser("tar", c.factory ? "custom_factory_config" : "");
        parser->m_strSourcePath = c.source;
        parser->m_strTargetPath = "/data/res/x.bin";
        EXPECT_EQ(parser->Check(), c.ok) << c.source;
        if (c.log) {
            EXPECT_TRUE(logged(c.log)) << c.source << "\n" << sink.all();
        }
    }
}

TEST_F(ArchiveTest, TarResourceCopiesTheVisibleEntriesIntoTheTargetDirectory) {
    root.write("/config/res/old.txt", "old");
    std::string src = archive("pack.tar", {file("./a.txt", "one"), file("sub/b.txt", "two"), file(".hidden", "h"),
                                           {tarMember::FILE, "run.sh", "#!/bin/sh\n", 0777}, {tarMember::DIR, "sub", ""}});
    ASSERT_TRUE(install<autoTarParser>(src, "/config/res/pack.tar")) << sink.all();
    EXPECT_TRUE(logged("tar upgrade OK!\n"));
    EXPECT_EQ(tree("/config/res"), (std::set<std::string>{"/old.txt", "/a.txt", "/sub", "/sub/b.txt", "/run.sh"}));
    EXPECT_EQ(root.read("/config/res/sub/b.txt"), "two");
    struct stat st {};
    ASSERT_EQ(::stat(root.host("/config/res/run.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);  // never world-writable
    EXPECT_FALSE(root.exists("/tmp/zapro_tar_dir"));
}

// Every file below a host directory with what identifies it: type, mode and content (a
// link's text); the paths under skip are left out.
std::map<std::string, std::string> snapshot(const std::string& dir, const std::vector<std::string>& skip) {
    std::map<std::string, std::string> out;
    for (const std::string& rel : listHostTree(dir)) {
        bool skipped = false;
        for (const std::string& s : skip) skipped = skipped || rel == s || rel.rfind(s + "/", 0) == 0;
        struct stat st {};
        if (skipped || ::lstat((dir + rel).c_str(), &st) != 0) continue;
        std::string id = std::to_string(st.st_mode) + ":";
        if (S_ISREG(st.st_mode)) id += md5OfFile((dir + rel).c_str());
        if (S_ISLNK(st.st_mode)) {
            char text[4096];
            ssize_t n = ::readlink((dir + rel).c_str(), text, sizeof(text));
            id.append(text, n > 0 ? static_cast<size_t>(n) : 0);
        }
        out[rel] = id;
    }
    return out;
}

// What may be under a target after any install: plain files and directories, none of them
// writable by others or with setuid, setgid or sticky bits.
void expectOnlyPlainEntries(const std::string& hostDir, const std::string& what) {
    for (const std::string& rel : listHostTree(hostDir)) {
        struct stat st {};
        ASSERT_EQ(::lstat((hostDir + rel).c_str(), &st), 0) << what << rel;
        EXPECT_TRUE(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) << what << ": " << rel;
        EXPECT_EQ(st.st_mode & 07002, 0u) << what << ": " << rel;
    }
}

// One archive kind that unpacks: its parser, where it installs, and the prefix below which
// its archives carry their files.
struct archiveKind {
    const char* name;
    std::function<std::unique_ptr<autoBinParser>()> make;
    const char* target;
    std::vector<std::string> targetDirs;  // phone paths an install may change
    const char* prefix;
};

// Hostile archives, each refused by every kind whatever it holds besides: nothing outside the
// target changes, the target holds only plain entries, the work directories are gone.
TEST_F(ArchiveTest, HostileArchivesChangeNothingOutsideForEveryKind) {
    root.write(kSystemIni, "[AutoProvision]\nnArchiveMaxMiB = 1\n[Account]\npassword = secret\n");
    root.write("/config/keep.txt", "keep");
    root.write("/config/openvpn/old.conf", "old");
    root.write("/boot/kernel", "kernel");
    const std::vector<archiveKind> kinds = {
        {"tar", [] { return std::make_unique<autoTarParser>(); }, "/config/res/x.tar", {"/config/res"}, ""},
        {"openvpn", [] { return std::make_unique<autoOpenVpnParser>(); }, "/config/openvpn/vpn.tar",
         {"/config/openvpn"}, ""},
        {"photos", [] { return std::make_unique<autoPhotoTarParser>(); }, "/config/photos/p.tar", {"/config/photos"}, ""},
        {"contacts", [] { return std::make_unique<autoContactTar>(); }, "/config/contacts/photos",
         {"/config/contacts", "/config/data"}, ""},
        {"custom", [] { return std::make_unique<autoConfigBinParser>(); }, "/config/custom/c.bin", {"/config/custom"},
         "factory/"},
        {"factory", [] { return std::make_unique<autoFactoryBinParser>(); }, "/data/customfactory/f.bin",
         {"/data/customfactory"}, "phone/factory/"},
    };
    struct Case {
        const char* what;
        std::vector<tarMember> members;  // names below the kind's prefix
        bool gzip;
        const char* log = "Unsafe archive member [";
    };
    std::vector<tarMember> many;
    for (int i = 0; i < 100000; ++i) many.push_back(file("m/" + std::to_string(i), ""));
    const std::vector<Case> cases = {
        {"link chain", {link("a", "."), link("settings", "a/a/../../config/system/system.ini"),
                        link("ContactData.xml", "a/a/../../config/system/system.ini"), file("x", "1")}, false},
        {"link to the root", {link("a", "."), link("rootfs", "a/a/a/../../.."), file("x", "1")}, false},
        {"through a link", {link("out", "../../../config"), file("out/keep.txt", "evil"), file("x", "1")}, false},
        {"link from the copy root", {link("boot", "../boot"), link("up", "../../outside"), file("x", "1")}, false},
        {"absolute name", {file("/config/keep.txt", "evil"), file("x", "1")}, false},
        {"dot-dot name", {file("x", "1"), file("../../../config/keep.txt", "evil")}, false},
        {"hard links", {file("x", "1"), {tarMember::HARDLINK, "h", "x"}, {tarMember::HARDLINK, "o", "/config/keep.txt"}},
         false},
        {"device", {file("x", "1"), {tarMember::CHARDEV, "mem", ""}}, false},
        {"fifo", {file("x", "1"), {tarMember::FIFO, "fifo", ""}}, false},
        {"setuid", {{tarMember::FILE, "x", "#!/bin/sh\n", 04755}}, false},
        {"sparse", {{tarMember::SPARSE, "x", "", 0, 256 << 10}}, false},
        {"gzip bomb named .tar", {{tarMember::FILE, "x", std::string(4 << 20, '\0')}}, true,
         "unpacks to more than 1048576 bytes\n"},
        {"file then directory of that name", {file("x", "1"), file("x/y", "2")}, false},
        {"100000 members", many, true, "has more than 4096 members\n"},
    };
    const std::vector<std::string> hostTmpNames = {"/tmp/zapro_tar_dir", "/tmp/FactoryConfig", "/tmp/ContactData.xml",
                                                   "/tmp/photo.tar", "/tmp/x", "/tmp/mem", "/tmp/fifo"};
    for (const std::string& n : hostTmpNames) ASSERT_NE(::access(n.c_str(), F_OK), 0) << n;
    for (const Case& c : cases) {
        for (const archiveKind& kind : kinds) {
            for (bool asPhotos : {false, true}) {
                if (asPhotos && std::string(kind.name) != "contacts") continue;
                const std::string what = std::string(c.what) + " / " + kind.name + (asPhotos ? " photo.tar" : "");
                // Made once per prefix, then copied: the archive of many members takes a while.
                const std::string made = "/data/made/" + std::to_string(&c - cases.data()) + kind.prefix[0];
                if (!root.exists(made)) {
                    std::vector<tarMember> members = c.members;
                    for (tarMember& m : members)
                        if (m.name[0] != '/') m.name = kind.prefix + m.name;
                    root.write(made, "");
                    ASSERT_TRUE(makeTarArchive(root.host(made), members, c.gzip)) << what;
                }
                const std::string src = "/tmp/evil.tar";
                root.write(asPhotos ? "/data/photo.tar" : src, root.read(made));
                if (asPhotos) {
                    ASSERT_TRUE(makeTarArchive(root.host(src), {file("ContactData.xml", "<contacts/>"),
                                                                {tarMember::COPY, "photo.tar", root.host("/data/photo.tar")}}));
                }
                std::vector<std::string> skip = {src, "/data/made", "/data/photo.tar"};
                for (const std::string& d : kind.targetDirs) skip.push_back(d);
                const auto before = snapshot(root.dir(), skip);
                sink.clear();
                std::unique_ptr<autoBinParser> parser = kind.make();
                parser->m_strSourcePath = src;
                parser->m_strTargetPath = kind.target;
                EXPECT_EQ(parser->Upgrade(), asPhotos) << what << "\n" << sink.all();
                sink.drain(20);
                EXPECT_TRUE(sink.has(c.log)) << what << "\n" << sink.all();
                EXPECT_EQ(snapshot(root.dir(), skip), before) << what;
                for (const std::string& d : kind.targetDirs) expectOnlyPlainEntries(root.host(d), what);
                EXPECT_EQ(root.read("/config/keep.txt"), "keep") << what;
                EXPECT_FALSE(root.exists("/tmp/zapro_tar_dir")) << what;
                EXPECT_FALSE(root.exists("/tmp/FactoryConfig")) << what;
                for (const std::string& n : hostTmpNames) EXPECT_NE(::access(n.c_str(), F_OK), 0) << what << n;
            }
        }
    }
}

// The caps come from [AutoProvision]; what they let through installs.
TEST_F(ArchiveTest, ArchiveCapsAreSettings) {
    std::vector<tarMember> members;
    for (int i = 0; i < 20; ++i) members.push_back(file("m/" + std::to_string(i), "x"));
    std::string src = archive("many.tar", members);
    root.write(kSystemIni, "[AutoProvision]\nnArchiveMaxMembers = 10\n");
    settingsSeamReset();
    EXPECT_FALSE(install<autoTarParser>(src, "/config/res/many.tar"));
    EXPECT_TRUE(logged("Archive [/tmp/many.tar] has more than 10 members\n")) << sink.all();
    EXPECT_FALSE(root.exists("/config/res/m"));
    root.write(kSystemIni, "[AutoProvision]\nnArchiveMaxMembers = 21\n");
    settingsSeamReset();
    ASSERT_TRUE(install<autoTarParser>(src, "/config/res/many.tar")) << sink.all();
    EXPECT_EQ(tree("/config/res/m").size(), 20u);
    root.write(kSystemIni, "[AutoProvision]\nnArchiveMaxMiB = 1\n");
    settingsSeamReset();
    src = archive("big.tar", {file("a", std::string(600 << 10, 'a')), file("b", std::string(600 << 10, 'b'))});
    EXPECT_FALSE(install<autoTarParser>(src, "/config/res/big.tar"));
    EXPECT_TRUE(logged("Archive [/tmp/big.tar] unpacks to more than 1048576 bytes\n")) << sink.all();
    EXPECT_FALSE(root.exists("/config/res/a"));
}

TEST_F(ArchiveTest, OpenVpnReplacesTheDirectoryContents) {
    // The space test makes the directory; without it the replacement has nothing to empty.
    autoOpenVpnParser parser;
    parser.m_strSourcePath = archive("vpn.tar", {file("client.conf", "remote vpn")});
    parser.m_strTargetPath = "/config/openvpn/vpn.tar";
    EXPECT_FALSE(parser.Upgrade());
    EXPECT_TRUE(logged("Can't remove directory [/config/openvpn]\n")) << sink.all();

    root.write("/config/openvpn/stale.conf", "old");
    std::string src = archive("vpn.tar", {file("client.conf", "remote vpn"), file("keys/ca.crt", "ca")});
    ASSERT_TRUE(install<autoOpenVpnParser>(src, "/config/openvpn/vpn.tar")) << sink.all();
    EXPECT_TRUE(logged("OpenVPN upgrade OK!\n"));
    EXPECT_EQ(tree("/config/openvpn"), (std::set<std::string>{"/client.conf", "/keys", "/keys/ca.crt"}));
}

TEST_F(ArchiveTest, PhotoArchiveInstallsTheTopLevelFiles) {
    SKIP_WHERE_TOOLS_RUN_FOR_REAL();
    // Real pictures, installed as contact photos (tested and scaled); a text file named
    // like a picture and a file below the top level are not.
    for (const char* name : {"p1.png", "p2.jpg"}) {
        std::string out;
        ASSERT_EQ(runProgram({"/usr/bin/convert", "-size", "40x30", "gradient:red-blue", root.host("/data/" + std::string(name))},
                             &out),
                  0)
            << out;
    }
    std::string src = archive("photos.tar", {{tarMember::COPY, "p1.png", root.host("/data/p1.png")},
                                             {tarMember::COPY, "p2.jpg", root.host("/data/p2.jpg")},
                                             file("fake.png", "not a picture"), file("sub/p3.png", "deeper")});
    ASSERT_TRUE(install<autoPhotoTarParser>(src, "/config/photos/photos.tar")) << sink.all();
    EXPECT_EQ(tree("/config/photos"), (std::set<std::string>{"/p1.png", "/p2.jpg"}));
    EXPECT_EQ(root.read("/config/photos/p1.png").compare(1, 3, "PNG"), 0);
}

TEST_F(ArchiveTest, ContactArchiveStaysInItsWorkDirectory) {
    ASSERT_TRUE(makeTarArchive(root.host("/data/photo.tar"), {file("alice.png", "alice")}));
    std::string src = archive("contacts.tar", {file("ContactData.xml", "<contacts/>"),
                                               {tarMember::COPY, "photo.tar", root.host("/data/photo.tar")},
                                               file("xxx.cfg", "not for /tmp")});
    root.write("/tmp/xxx.cfg", "the run's file");
    ASSERT_TRUE(install<autoContactTar>(src, "/config/contacts/photos")) << sink.all();
    EXPECT_EQ(root.read("/config/data/contact_xported.xml"), "<contacts/>");
    EXPECT_EQ(root.read("/config/contacts/photos/alice.png"), "alice");
    EXPECT_EQ(root.read("/tmp/xxx.cfg"), "the run's file");
    EXPECT_FALSE(root.exists("/tmp/ContactData.xml"));
    EXPECT_FALSE(root.exists("/tmp/photo.tar"));
    EXPECT_FALSE(root.exists("/tmp/zapro_tar_dir"));
}

TEST_F(ArchiveTest, CustomConfigurationSpaceFactor) {
    // Space: the sparse file is larger than the free space, but not ten times.
    int64_t freeBytes = sysGetFreeSpace("/config/x.bin");
    ASSERT_GT(freeBytes, 0);
    for (bool config : {true, false}) {
        root.write("/tmp/big.bin", "");
        ASSERT_EQ(::truncate(root.host("/tmp/big.bin").c_str(), static_cast<off_t>(freeBytes) * 2), 0);
        sink.clear();
        std::unique_ptr<autoBinParser> parser;
        if (config)
            parser = std::make_unique<autoConfigBinParser>();
        else
            parser = std::make_unique<autoBinParser>();
        parser->m_strSourcePath = "/tmp/big.bin";
        parser->m_strTargetPath = "/config/x.bin";
        EXPECT_FALSE(parser->Check());
        sink.drain(20);
        EXPECT_EQ(sink.has("Space not enough"), !config) << sink.all();
        EXPECT_EQ(sink.has("Tar format no support\n"), config);
        EXPECT_EQ(root.exists("/tmp/big.bin"), config);
    }
    ::unlink(root.host("/tmp/big.bin").c_str());
}

TEST_F(ArchiveTest, CustomConfigurationIsCopiedIntoTheDirectory) {
    struct Case {
        const char* what;
        std::vector<tarMember> members;
        const char* expect;  // content of a.ini
    } cases[] = {
        {"plovant root", {file("plovant/factory/a.ini", "plovant"), file("plovant/factory/.hidden", "h")}, "plovant"},
        {"factory wins", {file("plovant/factory/a.ini", "plovant"), file("factory/a.ini", "factory")}, "factory"},
        {"phone root", {file("phone/factory/a.ini", "phone")}, "phone"},
    };
    for (const Case& c : cases) {
        std::string src = archive("custom.bin", c.members);
        hooks.reboots = 0;
        ASSERT_TRUE(install<autoConfigBinParser>(src, "/config/custom/custom.bin")) << c.what << sink.all();
        EXPECT_EQ(root.read("/config/custom/a.ini"), c.expect) << c.what;
        EXPECT_FALSE(root.exists("/config/custom/.hidden")) << c.what;
        EXPECT_FALSE(root.exists("/tmp/FactoryConfig")) << c.what;
        EXPECT_EQ(hooks.reboots, 1) << c.what;
    }
    std::string src = archive("custom.bin", {file("other/a.ini", "x")});
    EXPECT_FALSE(install<autoConfigBinParser>(src, "/config/custom/custom.bin"));
    EXPECT_TRUE(logged("Custom config not found\n"));
    EXPECT_FALSE(root.exists("/tmp/FactoryConfig"));  // cleared on every way out
    src = archive("custom.bin", {file("factory/a.ini", "x")});
    EXPECT_FALSE(install<autoConfigBinParser>(src, "/custom.bin"));
    EXPECT_TRUE(logged("Invalid file path /custom.bin\n"));
}

class FactoryTest : public ArchiveTest {
protected:
    FactoryTest() {
        // The phone's factory script stands in inside the phone root: it notes that it ran.
        root.write("/phone/scripts/factory.sh", "#!/bin/sh\necho ran >> \"$(dirname \"$0\")/../../tmp/factory.ran\"\n");
        ::chmod(root.host("/phone/scripts/factory.sh").c_str(), 0755);
        root.write("/data/customfactory/old.ini", "old");
        root.write(kSystemIni, "[OLD_VER]\nMD5_CFG = 11112222\nMD5_MAC_CFG = 33334444\n");
        src = archive("factory.bin", {file("factory/config/system/system.ini", "[OLD_VER]\n"),
                                      file("factory/.profile", "hidden")});
    }
    bool installFactory() { return install<autoFactoryBinParser>(src, "/data/customfactory/factory.bin"); }
    std::string src;
};

TEST_F(FactoryTest, WithoutEffectImmediatelyOnlyTheFilesAreReplaced) {
    ASSERT_TRUE(installFactory()) << sink.all();
    EXPECT_EQ(tree("/data/customfactory"),
              (std::set<std::string>{"/config", "/config/system", "/config/system/system.ini", "/.profile"}));
    EXPECT_FALSE(root.exists("/tmp/factory.ran"));
    EXPECT_EQ(kobGetRegistryInt(kSystemIni, "Factory", "bEnableCustom", 0), 0);
    EXPECT_EQ(hooks.reboots, 0);
}

TEST_F(FactoryTest, EffectImmediatelyAppliesAndResets) {
    SKIP_WHERE_TOOLS_RUN_FOR_REAL();
    kobSetProfileInt(kSystemIni, "CustomFactory", "effect_imm", 1);
    const std::string digest = md5OfFile(src.c_str());
    const int64_t start = clock.monotonicMs();
    ASSERT_TRUE(installFactory()) << sink.all();
    EXPECT_EQ(root.read("/tmp/factory.ran"), "ran\n");
    EXPECT_EQ(hooks.reboots, 1);
    EXPECT_EQ(hooks.lastStep, 5);
    EXPECT_GE(clock.monotonicMs() - start, 60000);
    EXPECT_EQ(kobGetProfileInt(kSystemIni, "CustomFactory", "effect_imm", -1), 0);
    EXPECT_EQ(kobGetRegistryInt(kSystemIni, "Factory", "bEnableCustom", 0), 1);
    EXPECT_EQ(root.read("/data/customfactory/factory.bin.MD5"), digest);
    // On disk before the script ran.
    const char* custom = "/data/customfactory/config/system/system.ini";
    settingsSeamReset();
    EXPECT_EQ(KOB_SubClass::kobGetRegistryString(custom, "OLD_VER", "MD5_CFG", ""), "11112222");
    EXPECT_EQ(KOB_SubClass::kobGetRegistryString(custom, "OLD_VER", "MD5_MAC_CFG", ""), "33334444");
    EXPECT_EQ(kobGetProfileInt(kSystemIni, "Factory", "bEnableCustom", 0), 1);
    for (const char* text : {"Reset factory config\n", "Custom factory takes effect immediately!\n",
                             "Reset to factory\n", "Broad Msg(0x10103, 0, 3)\n", "Sleep 60s\n"})
        EXPECT_TRUE(sink.has(text)) << text;
}

TEST_F(FactoryTest, NoResetWhileTheCallGoesOn) {
    SKIP_WHERE_TOOLS_RUN_FOR_REAL();
    kobSetProfileInt(kSystemIni, "CustomFactory", "effect_imm", 1);
    hooks.idle = false;
    ASSERT_TRUE(installFactory());
    EXPECT_FALSE(root.exists("/tmp/factory.ran"));
    EXPECT_EQ(hooks.reboots, 0);
    EXPECT_EQ(kobGetProfileInt(kSystemIni, "CustomFactory", "effect_imm", -1), 0);
}

}  // namespace
