#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "testRoot.h"

TEST(Files, PathAppend) {
    struct {
        const char* dir;
        const char* element;
        const char* joined;
    } cases[] = {
        {"/config", "a.cfg", "/config/a.cfg"}, {"/config/", "a.cfg", "/config/a.cfg"},
        {"/config//", "/a.cfg", "/config/a.cfg"}, {"http://h/p", "", "http://h/p/"},
        {"http://h/p/", "", "http://h/p/"},
    };
    for (const auto& c : cases) EXPECT_EQ(pathAppend(c.dir, c.element), c.joined) << c.dir << " + " << c.element;
}

TEST(Files, Text2Bin) {
    unsigned char out[4] = {0};
    EXPECT_EQ(kobText2Bin("0aFf10", out, sizeof(out)), 3);
    EXPECT_EQ(out[0], 0x0a);
    EXPECT_EQ(out[1], 0xff);
    EXPECT_EQ(out[2], 0x10);
    EXPECT_EQ(kobText2Bin("", out, sizeof(out)), 0);
    for (const char* bad : {"0g", "abc", "0011223344", " 01"}) EXPECT_EQ(kobText2Bin(bad, out, sizeof(out)), -1) << bad;
}

TEST(Files, PhonePathsMapUnderTheRoot) {
    testRoot root;
    root.write("/config/a.txt", "hello world");
    EXPECT_TRUE(pathFileExist("/config/a.txt"));
    EXPECT_TRUE(pathIsDir("/config"));
    EXPECT_FALSE(pathIsDir("/config/a.txt"));
    std::string text;
    ASSERT_TRUE(fsReadFile("/config/a.txt", text, 5));
    EXPECT_EQ(text, "hello");

    chFileStdio file("/config/b.txt", "w");
    ASSERT_TRUE(file.IsFileOpened());
    EXPECT_EQ(file.Write("xyz", 1, 3), 3u);
    EXPECT_TRUE(file.Close());
    EXPECT_EQ(root.read("/config/b.txt"), "xyz");
}

TEST(Files, AtomicWriteReplacesWholeOrNothing) {
    testRoot root;
    root.write("/config/x.ini", "old");
    ASSERT_TRUE(fsWriteFileAtomic("/config/x.ini", "new content", 0600));
    EXPECT_EQ(root.read("/config/x.ini"), "new content");
    struct stat st {};
    ASSERT_EQ(::stat(root.host("/config/x.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_FALSE(fsWriteFileAtomic("/config/missing/x.ini", "data"));
    std::vector<std::string> names;
    ASSERT_TRUE(fsListDir("/config", names));
    for (const std::string& name : names) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

TEST(Files, StaleTemporariesOfAtomicWritesAreRemoved) {
    testRoot root;
    root.write("/config/system/system.ini", "[AutoProvision]\n");
    root.write("/config/system/system.ini.tmpA1b2C3", "half");
    root.write("/config/user/deep/x.cfg.tmpZZ99zz", "half");
    // Not ours: other names, a ".tmp" without the six characters, a directory.
    root.write("/config/user/keep.tmp", "k");
    root.write("/config/user/keep.tmpAB", "k");
    root.write("/config/user/notes.tmpAB-123", "k");
    root.write("/config/user/dir.tmpABCDEF/inner", "k");
    EXPECT_EQ(fsRemoveStaleTemporaries("/config"), 2);
    EXPECT_FALSE(root.exists("/config/system/system.ini.tmpA1b2C3"));
    EXPECT_FALSE(root.exists("/config/user/deep/x.cfg.tmpZZ99zz"));
    for (const char* kept : {"/config/system/system.ini", "/config/user/keep.tmp", "/config/user/keep.tmpAB",
                             "/config/user/notes.tmpAB-123", "/config/user/dir.tmpABCDEF/inner"})
        EXPECT_TRUE(root.exists(kept)) << kept;
}
