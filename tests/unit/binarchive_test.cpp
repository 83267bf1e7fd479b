// The archive parsers on real tar archives (made by Python's tarfile, crafted members
// included) in a temporary phone root, with the system's tar tool.
#include <gtest/gtest.h>

#include <dirent.h>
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
    SKIP_WHERE_TOOLS_RUN_FOR_REAL();
    root.write("/config/res/old.txt", "old");
    std::string src = archive("pack.tar", {file("a.txt", "one"), file("sub/b.txt", "two"), file(".hidden", "h"),
                                           link("rel", "sub/b.txt"), file("/abs.txt", "stripped")});
    ASSERT_TRUE(install<autoTarParser>(src, "/config/res/pack.tar")) << sink.all();
    EXPECT_TRUE(logged("tar upgrade OK!\n"));
    EXPECT_EQ(tree("/config/res"),
              (std::set<std::string>{"/old.txt", "/a.txt", "/sub", "/sub/b.txt", "/rel", "/abs.txt"}));
    EXPECT_EQ(root.read("/config/res/rel"), "two");  // a link inside the archive stays a link
    EXPECT_TRUE(tree("/tmp/zapro_tar_dir").empty());
}

// Members that would land outside the work directory, directly or through a link: the
// archive is refused and nothing outside its places changes.
TEST_F(ArchiveTest, CraftedArchivesChangeNothingOutside) {
    SKIP_WHERE_TOOLS_RUN_FOR_REAL();
    root.write("/config/keep.txt", "keep");
    struct Case {
        const char* what;
        std::vector<tarMember> members;
    } cases[] = {
        {"dot-dot name", {file("a.txt", "1"), file("../../../config/keep.txt", "evil")}},
        {"link out, then through it",
         {link("out", "../../../config"), file("out/keep.txt", "evil"), file("a.txt", "1")}},
        {"absolute link", {link("abs", "/etc"), file("a.txt", "1")}},
        {"link that climbs out", {file("d/a.txt", "1"), link("d/up", "../../x")}},
        {"hard link to an outside file", {file("a.txt", "1"), {tarMember::HARDLINK, "h", "../../../config/keep.txt"}}},
    };
    for (const Case& c : cases) {
        sink.clear();
        std::string src = archive("evil.tar", c.members);
        const std::set<std::string> before = tree("");
        EXPECT_FALSE(install<autoTarParser>(src, "/config/res/evil.tar")) << c.what << "\n" << sink.all();
        EXPECT_EQ(root.read("/config/keep.txt"), "keep") << c.what;
        EXPECT_TRUE(tree("/config/res").empty()) << c.what;  // made by the space test
        EXPECT_TRUE(tree("/tmp/zapro_tar_dir").empty()) << c.what;
        std::set<std::string> after = tree("");
        for (const std::string& p : after)
            EXPECT_TRUE(before.count(p) || p.rfind("/tmp/", 0) == 0 || p == "/config/res") << c.what << ": " << p;
        EXPECT_EQ(::access("/tmp/x", F_OK), -1) << c.what;
    }
}

TEST_F(ArchiveTest, OpenVpnReplacesTheDirectoryContents) {
    SKIP_WHERE_TOOLS_RUN_FOR_REAL();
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
    SKIP_WHERE_TOOLS_RUN_FOR_REAL();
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
    SKIP_WHERE_TOOLS_RUN_FOR_REAL();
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
    EXPECT_TRUE(root.exists("/tmp/FactoryConfig/other/a.ini"));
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
    SKIP_WHERE_TOOLS_RUN_FOR_REAL();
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
    settingsResetForTests();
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
