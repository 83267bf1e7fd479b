// The base resource parser: the type table, the copy, the space test and the delete
// commands, on real files in a temporary phone root.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <typeinfo>
#include <dirent.h>
#include <set>
#include <sys/resource.h>
#include <unistd.h>

#include "binParser.h"
#include "log.h"
#include "loggedRootTest.h"
#include "sysutil.h"
#include "testRoot.h"

namespace {


class BinParserTest : public loggedRootTest {};

TEST(BinParserFactory, TypeWinsOverFormatWord) {
    EXPECT_NE(dynamic_cast<autoRingParser*>(createBinParser("xml", "ringtone").get()), nullptr);
    EXPECT_NE(dynamic_cast<autoFactoryBinParser*>(createBinParser("", "custom_factory_config").get()), nullptr);
    EXPECT_NE(dynamic_cast<auto802_1XCrtParser*>(createBinParser("", "802_1X").get()), nullptr);
    EXPECT_NE(dynamic_cast<autoXmlParser*>(createBinParser("xml", "theme").get()), nullptr);
    EXPECT_NE(dynamic_cast<autoTarParser*>(createBinParser("tar", "Ringtone").get()), nullptr);
    std::unique_ptr<autoBinParser> plain = createBinParser("wav", "theme");
    EXPECT_EQ(typeid(*plain), typeid(autoBinParser));
    EXPECT_EQ(binResourceKind("Extkey"), 19);
    EXPECT_EQ(binResourceKind("extkey"), 0);
}

TEST_F(BinParserTest, DeleteCommands) {
    struct Case {
        const char* what;
        const char* target;
        const char* command;
        bool result;
        std::set<std::string> left;  // entries of /config/ringtone afterwards
        const char* log;
    } cases[] = {
        {"one file and its side file", "/config/ringtone/", "x://localhost/Ring1.wav", true, {"Ring2.wav", "sub"},
         "Remove /config/ringtone/Ring1.wav\n"},
        {"all files", "/config/ringtone", "ftp://localhost/all", true, {}, "Remove all files [/config/ringtone]\n"},
        {"delete_all", "/config/ringtone/", "delete_all", true, {}, nullptr},
        {"no scheme", "/config/ringtone/", "localhost/all", false, {"Ring1.wav", "Ring1.wav.MD5", "Ring2.wav", "sub"},
         "Unknown delete type\n"},
        {"missing file", "/config/ringtone/", "x://localhost/none.wav", false,
         {"Ring1.wav", "Ring1.wav.MD5", "Ring2.wav", "sub"}, "Remove Dst file fail\n"},
        {"no command", "/config/ringtone/", "", false, {"Ring1.wav", "Ring1.wav.MD5", "Ring2.wav", "sub"},
         "Not specify delete file\n"},
        {"file target ignores the command", "/config/ringtone/Ring2.wav", "nonsense", true,
         {"Ring1.wav", "Ring1.wav.MD5", "sub"}, "Remove [/config/ringtone/Ring2.wav]!\n"},
        // Nothing outside the target directory, whatever the command names.
        {"dot-dot", "/config/ringtone/", "x://localhost/../keep.txt", false,
         {"Ring1.wav", "Ring1.wav.MD5", "Ring2.wav", "sub"}, "Delete Command [x://localhost/../keep.txt] invalid\n"},
        {"dot-dot inside", "/config/ringtone/", "x://localhost/sub/../../keep.txt", false,
         {"Ring1.wav", "Ring1.wav.MD5", "Ring2.wav", "sub"}, "Unknown delete type\n"},
        {"absolute", "/config/ringtone/", "x://localhost//config/keep.txt", false,
         {"Ring1.wav", "Ring1.wav.MD5", "Ring2.wav", "sub"}, "Unknown delete type\n"},
        {"through a link", "/config/ringtone/", "x://localhost/sub/keep.txt", false,
         {"Ring1.wav", "Ring1.wav.MD5", "Ring2.wav", "sub"}, "Remove Dst file fail\n"},
    };
    for (const Case& c : cases) {
        if (std::system(("rm -rf '" + root.host("/config") + "'").c_str()) != 0) ADD_FAILURE();
        root.write("/config/keep.txt", "keep");
        root.write("/config/ringtone/Ring1.wav", "1");
        root.write("/config/ringtone/Ring1.wav.MD5", "d");
        root.write("/config/ringtone/Ring2.wav", "2");
        ASSERT_EQ(::symlink(root.host("/config").c_str(), root.host("/config/ringtone/sub").c_str()), 0);
        sink.clear();
        autoBinParser parser;
        EXPECT_EQ(parser.Delete(c.target, c.command), c.result) << c.what << "\n" << sink.all();
        EXPECT_EQ(listHostNames(root.host("/config/ringtone")), c.left) << c.what;
        EXPECT_EQ(root.read("/config/keep.txt"), "keep") << c.what;
        if (c.log) {
            EXPECT_TRUE(logged(c.log)) << c.what << "\n" << sink.all();
        }
    }
    autoBinParser parser;
    EXPECT_TRUE(parser.Delete("/config/ringtone/", "tftp://localhost/dir"));
    EXPECT_FALSE(root.exists("/config/ringtone"));
    EXPECT_FALSE(parser.Delete("/config/ringtone/", "delete_all"));
    EXPECT_TRUE(logged("Dest path not exist\n"));
}

TEST_F(BinParserTest, CopyCompletesADirectoryTarget) {
    root.write("/tmp/Ring1.wav", "RIFF");
    autoBinParser parser;
    ASSERT_TRUE(parser.UpgradeFile("/tmp/Ring1.wav", "/config/ringtone/"));
    EXPECT_EQ(root.read("/config/ringtone/Ring1.wav"), "RIFF");
    EXPECT_TRUE(root.exists("/tmp/Ring1.wav"));  // the upgrader removes it
    zaproItemGroup none;
    EXPECT_FALSE(parser.Modify("/config/ringtone/Ring1.wav", none));
    EXPECT_TRUE(logged("Modify BIN not supported\n"));
}

// A copy that the disk cannot take (a file size limit stands in for a full disk) keeps
// the installed file and its side file as they were, with no temporary file beside them.
TEST_F(BinParserTest, CopyCutShortKeepsTheOldFile) {
    root.write("/config/ringtone/Ring1.wav", "old ringtone");
    root.write("/config/ringtone/Ring1.wav.MD5", "0123456789abcdef0123456789abcdef");
    root.write("/tmp/Ring1.wav", std::string(200000, 'n'));
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &previous);
    rlimit saved {};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    small.rlim_cur = 100000;
    ::setrlimit(RLIMIT_FSIZE, &small);
    autoBinParser parser;
    bool ok = parser.UpgradeFile("/tmp/Ring1.wav", "/config/ringtone/Ring1.wav");
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &previous, nullptr);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(logged("Upgrade Fial\n"));
    EXPECT_EQ(root.read("/config/ringtone/Ring1.wav"), "old ringtone");
    EXPECT_EQ(root.read("/config/ringtone/Ring1.wav.MD5"), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(listHostNames(root.host("/config/ringtone")), (std::set<std::string>{"Ring1.wav", "Ring1.wav.MD5"}));
}

TEST_F(BinParserTest, SpaceTestComesBeforeTheCopy) {
    root.write("/config/ringtone/Ring1.wav", "old");
    root.write("/tmp/Ring1.wav", "");
    int64_t freeBytes = sysGetFreeSpace("/config/ringtone/Ring1.wav");
    ASSERT_EQ(::truncate(root.host("/tmp/Ring1.wav").c_str(), static_cast<off_t>(freeBytes + (1 << 30))), 0);
    autoBinParser parser;
    EXPECT_FALSE(parser.UpgradeFile("/tmp/Ring1.wav", "/config/ringtone/Ring1.wav"));
    EXPECT_TRUE(logged("Space not enough " + std::to_string((freeBytes + (1 << 30)) / 1024) + "K\n")) << sink.all();
    EXPECT_TRUE(logged("Invalid Upgrade BIN File [/tmp/Ring1.wav]!\n"));
    EXPECT_FALSE(root.exists("/tmp/Ring1.wav"));
    EXPECT_EQ(root.read("/config/ringtone/Ring1.wav"), "old");

    // Under /tmp the free space is a fixed amount.
    root.write("/tmp/small.bin", std::string(1000, 's'));
    EXPECT_TRUE(parser.UpgradeFile("/tmp/small.bin", "/tmp/res/small.bin"));
}

}  // namespace
