/*
 * Runs the settings layer against a test root: the ini reader, the profile and registry calls, and
 * the monitors that report a changed section. Tests that touch files create a testRoot first, act
 * through phone paths and then mostly compare the bytes on disk, so the layout counts as much as
 * the values. Profile writes are expected on disk at once, while registry edits stay in memory
 * until a flush, and many tests turn on that difference. Other writers are imitated by a direct
 * write, a forked child or a rename. The monitor tests add a message loop on its own thread and
 * use it as a barrier instead of sleeping.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/msgbus.h"
#include "platform/root.h"
#include "platform/settings.h"
#include "platform/settingsStore.h"
#include "testRoot.h"
#include "testSeams.h"

namespace {

// A phone path. The settings calls take it as it stands, while a direct system call needs it
// turned into a host path by root.host first.
const char* const kIni = "/config/system/system.ini";

// Stats the host file behind a phone path. The result starts zeroed, so a missing file comes back
// as zeros; callers use it on files that exist by then.
struct stat statOf(const testRoot& root, const char* file) {
    struct stat st {};
    ::stat(root.host(file).c_str(), &st);
    return st;
}

// Another writer that rewrites the file in place and moves its mtime, the way a
// plain editor would.
void rewriteInPlace(const testRoot& root, const char* file, const std::string& text) {
    // Taken before the write, so that the new mtime is set relative to the old one and not to the
    // moment of writing.
    struct stat before = statOf(root, file);
    root.write(file, text);
    // Five seconds past the old mtime is a visible step whatever the granularity of the file
    // system's clock. Two writes within one tick could leave equal timestamps, and with equal size
    // and inode nothing would tell the versions apart.
    timespec times[2] = {before.st_atim, before.st_mtim};
    times[1].tv_sec += 5;
    ::utimensat(AT_FDCWD, root.host(file).c_str(), times, 0);
}

// Counts the names in a host directory apart from the two dot entries. A directory that cannot be
// opened counts as 0, so a caller that expects exactly one file also catches a missing directory.
int entriesIn(const std::string& dir) {
    int n = 0;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
        ::closedir(d);
    }
    return n;
}

// Runs body in a forked child and returns its exit code (-1 when it did not exit).
template <class F>
int inChild(F body) {
    pid_t pid = ::fork();
    // _exit skips the exit handlers and the stdio buffers inherited from the parent, so the child
    // neither prints pending output a second time nor runs the test framework's shutdown. The
    // result of body becomes the exit code and has to fit in 0 to 255.
    if (pid == 0) ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// The reader of downloaded ini-like files.

TEST(IniFile, SectionsAndKeysInFileOrder) {
    iniFile ini;
    // One text holds many rules: a key before any header, a comment, blanks around a name and a
    // value, a line without an equals sign, an empty value, an equals sign inside a value, a
    // repeated section and a CR before the newline.
    ASSERT_TRUE(ini.LoadFromText("top=1\n; note\n[b]\nz = 2 \nodd line\na=\n[a]\nk=v=w\n[b]\nz=again\r\n"));
    const auto& s = ini.Sections();
    // Four, not three: keys before the first header form a section with an empty name, and the
    // second [b] stays a section of its own instead of being folded into the first.
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[0].name, "");
    EXPECT_EQ(s[0].entries[0].key, "top");
    EXPECT_EQ(s[1].name, "b");
    // The line without an equals sign yields no entry, which leaves z and a.
    ASSERT_EQ(s[1].entries.size(), 2u);
    EXPECT_EQ(s[1].entries[0].key, "z");
    EXPECT_EQ(s[1].entries[0].value, "2");
    EXPECT_EQ(s[1].entries[1].key, "a");
    EXPECT_EQ(s[1].entries[1].value, "");
    // Only the first equals sign splits the line, so k=v=w is key k with value v=w.
    EXPECT_EQ(s[2].entries[0].value, "v=w");
    EXPECT_EQ(s[3].entries[0].value, "again");
    EXPECT_EQ(ini.GetTextValue("b", "z", "d"), "2");  // first occurrence wins
    EXPECT_EQ(ini.GetTextValue("a", "k", "d"), "v=w");
    EXPECT_EQ(ini.GetTextValue("a", "missing", "d"), "d");
    // A null default comes back as an empty string.
    EXPECT_EQ(ini.GetTextValue("nosuch", "k", nullptr), "");
}

TEST(IniFile, HostileInputNeverCrashes) {
    std::string binary;
    // 131 is odd, so i * 131 modulo 256 passes through all byte values in every 256 steps. The
    // 4096 bytes hold each value 16 times, NUL, newline and brackets included.
    for (int i = 0; i < 4096; ++i) binary.push_back(static_cast<char>((i * 131) & 0xff));
    std::string huge = "[s]\nk=" + std::string(1 << 20, 'x') + "\n";
    // Each row pairs a text with the number of sections it must give, and loading has to succeed
    // for all of them. The row with a NUL passes its length of 10, because a string built from the
    // bare literal would end at k=a.
    struct {
        std::string text;
        size_t sections;
    } cases[] = {
        {"", 0},
        {"\n\n\n", 0},
        {std::string("[s]\nk=a\0b\n", 10), 1},
        {"[unterminated\n=novalue\n[]\n", 1},
        {binary, 99},  // any count, as long as it returns
        {huge, 1},
    };
    for (const auto& c : cases) {
        iniFile ini;
        EXPECT_TRUE(ini.LoadFromText(c.text));
        if (c.sections != 99) {
            EXPECT_EQ(ini.Sections().size(), c.sections);
        }
    }
    iniFile ini;
    ASSERT_TRUE(ini.LoadFromText(huge));
    // As many bytes come out as went in: a long value is not cut to some fixed buffer.
    EXPECT_EQ(ini.GetTextValue("s", "k", "").size(), size_t(1 << 20));
}

TEST(IniFile, LoadByPhonePath) {
    testRoot root;
    root.write("/tmp/xxx.cfg", "[s]\nk=v\n");
    iniFile ini;
    ASSERT_TRUE(ini.Load("/tmp/xxx.cfg"));
    EXPECT_EQ(ini.GetTextValue("s", "k", ""), "v");
    EXPECT_FALSE(ini.Load("/tmp/missing.cfg"));
    // A failed load leaves no sections behind, so values of the file loaded before cannot pass for
    // those of the missing one.
    EXPECT_TRUE(ini.Sections().empty());
}

// Reads and writes.

TEST(Settings, ReadsFallBackToTheDefault) {
    testRoot root;
    root.write(kIni, "[AutoProvision]\nnNum=42\nnNeg = -7\nnText=abc\nnEmpty=\nstrName=phone\n");
    // Each row goes through four read calls with the default 5 or "def". Text and integer part
    // ways where a key exists but holds no number: nText reads as abc but as integer 5, and nEmpty
    // reads as an empty text but as integer 5. A null file, section or key acts like an absent
    // key.
    struct {
        const char* file;
        const char* section;
        const char* key;
        int intValue;
        const char* text;
    } cases[] = {
        {kIni, "AutoProvision", "nNum", 42, "42"},
        {kIni, "AutoProvision", "nNeg", -7, "-7"},
        {kIni, "AutoProvision", "nText", 5, "abc"},
        {kIni, "AutoProvision", "nEmpty", 5, ""},
        {kIni, "AutoProvision", "missing", 5, "def"},
        {kIni, "Other", "nNum", 5, "def"},
        {"/config/none.ini", "AutoProvision", "nNum", 5, "def"},
        {nullptr, "AutoProvision", "nNum", 5, "def"},
        {kIni, nullptr, "nNum", 5, "def"},
        {kIni, "AutoProvision", nullptr, 5, "def"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key ? c.key : "(null)");
        EXPECT_EQ(kobGetProfileInt(c.file, c.section, c.key, 5), c.intValue);
        EXPECT_EQ(kobGetRegistryInt(c.file, c.section, c.key, 5), c.intValue);
        EXPECT_EQ(kobGetProfileString(c.file, c.section, c.key, "def"), c.text);
        EXPECT_EQ(KOB_SubClass::kobGetRegistryString(c.file, c.section, c.key, "def"), c.text);
    }
    // Four bytes hold three characters and the terminator, so phone is cut to pho, and the call
    // returns 3, the length stored rather than the length of the full value.
    char buffer[4];
    EXPECT_EQ(kobGetProfileString(kIni, "AutoProvision", "strName", buffer, sizeof(buffer), ""), 3);
    EXPECT_STREQ(buffer, "pho");
    // An absent key with a null default stores an empty string and returns 0, which also clears
    // what the call before left in the buffer.
    EXPECT_EQ(kobGetProfileString(kIni, "AutoProvision", "missing", buffer, sizeof(buffer), nullptr), 0);
    EXPECT_STREQ(buffer, "");
}

TEST(Settings, WritesAreSeenByTheNextRead) {
    testRoot root;
    // The test has written no file yet, so this first write has to produce the file and the
    // section as well as the key.
    ASSERT_TRUE(kobSetProfileInt(kIni, "AutoProvision", "nRepeatMinutes", 1440));
    EXPECT_EQ(kobGetProfileInt(kIni, "AutoProvision", "nRepeatMinutes", 0), 1440);
    EXPECT_EQ(root.read(kIni), "[AutoProvision]\nnRepeatMinutes=1440\n");  // profile writes reach the disk

    ASSERT_TRUE(kobSetRegistryString(kIni, "AutoProvision", "strServerURL", "http://127.0.0.1/"));
    EXPECT_EQ(KOB_SubClass::kobGetRegistryString(kIni, "AutoProvision", "strServerURL", ""), "http://127.0.0.1/");
    // The unflushed edit is visible both by path and by handle, so the two kinds of call look at
    // the same state in memory.
    regHandle h = registryOpen(kIni, "AutoProvision");
    EXPECT_EQ(KOB_SubClass::registryGetString(h, "strServerURL", ""), "http://127.0.0.1/");
    EXPECT_EQ(root.read(kIni), "[AutoProvision]\nnRepeatMinutes=1440\n");  // registry writes wait for a flush
    ASSERT_TRUE(registryFlush(h));
    EXPECT_EQ(root.read(kIni), "[AutoProvision]\nnRepeatMinutes=1440\nstrServerURL=http://127.0.0.1/\n");
}

TEST(Settings, RegistrySetReportsWhetherTheValueChanged) {
    testRoot root;
    root.write(kIni, "[s]\nk=old\n");
    regHandle h = registryOpen(kIni, "s");
    ASSERT_NE(h, nullptr);
    // Opening the same file and section again gives the same handle. Handles can therefore be
    // compared, which the monitor tests use to tell which section a call is about.
    EXPECT_EQ(registryOpen(kIni, "s"), h);
    EXPECT_EQ(registryFile(h), kIni);
    EXPECT_EQ(registrySection(h), "s");

    // The result compares with the value currently held, unsaved edits included, and not with the
    // disk: after new has been set, old counts as a change again.
    EXPECT_FALSE(registrySetString(h, "k", "old"));
    EXPECT_TRUE(registrySetString(h, "k", "new"));
    EXPECT_FALSE(registrySetString(h, "k", "new"));
    EXPECT_TRUE(registrySetString(h, "k", "old"));  // back to what the disk has
    // An absent key differs from a key with an empty value. The first empty write adds the key and
    // returns true, the second finds it there and returns false.
    EXPECT_TRUE(registrySetString(h, "added", ""));
    EXPECT_FALSE(registrySetString(h, "added", ""));
    EXPECT_TRUE(registryDeleteKey(h, "added"));
    EXPECT_FALSE(registryDeleteKey(h, "added"));
    // The edits cancel out, with k back at old and added gone, so the flush has to succeed and
    // leave the same text.
    ASSERT_TRUE(registryFlush(h));
    EXPECT_EQ(root.read(kIni), "[s]\nk=old\n");
    EXPECT_FALSE(registrySetString(h, "k", "old"));

    // A null or empty file name and a null section give no handle. The calls below accept that
    // null: set and flush report false, and the read returns its default.
    EXPECT_EQ(registryOpen(nullptr, "s"), nullptr);
    EXPECT_EQ(registryOpen(kIni, nullptr), nullptr);
    EXPECT_EQ(registryOpen("", "s"), nullptr);
    EXPECT_FALSE(registrySetString(nullptr, "k", "v"));
    EXPECT_EQ(registryGetInt(nullptr, "k", 9), 9);
    EXPECT_FALSE(registryFlush(nullptr));
}

// A value or name that would add lines of its own is refused rather than written.
TEST(Settings, WritesThatWouldChangeTheFileStructureAreRefused) {
    testRoot root;
    root.write(kIni, "[s]\nk=v\n");
    regHandle h = registryOpen(kIni, "s");
    // Each attempt would break the line format in its own way: a newline in the value starts new
    // lines, an equals sign in the key moves the split between key and value, a bracket with a
    // newline in the section name closes the header early, and a CR has no place inside a key.
    EXPECT_FALSE(registrySetString(h, "k", "x\n[AutoProvision]\nstrServerURL=http://evil"));
    EXPECT_FALSE(registrySetString(h, "a=b", "v"));
    EXPECT_FALSE(kobSetProfileString(kIni, "s]\n[t", "k", "v"));
    EXPECT_FALSE(kobSetProfileString(kIni, "s", "k\r", "v"));
    // A refused write leaves nothing pending, so this flush succeeds and the text stays as it was.
    EXPECT_TRUE(kobRegFlushAllFile());
    EXPECT_EQ(root.read(kIni), "[s]\nk=v\n");
}

TEST(Settings, UnknownLinesCommentsAndOrderSurviveAFlush) {
    testRoot root;
    // The Phone lines end in LF and the Net lines in CR LF, with comments, blank lines and a
    // meaningless line among the keys, so the text after the flush shows exactly which lines were
    // touched.
    const std::string before =
        "; written by the factory\n"
        "\n"
        "[Phone]\n"
        "b = 2   \n"
        "# keep me\n"
        "this line means nothing\n"
        "a=\"quoted\"\n"
        "\n"
        "[Net]\r\n"
        "ip=1.2.3.4\r\n"
        "\n";
    root.write(kIni, before);
    regHandle phone = registryOpen(kIni, "Phone");
    regHandle net = registryOpen(kIni, "Net");
    EXPECT_EQ(KOB_SubClass::registryGetString(phone, "a", ""), "\"quoted\"");  // stored as written
    EXPECT_EQ(KOB_SubClass::registryGetString(phone, "b", ""), "2");
    EXPECT_TRUE(registrySetString(phone, "b", "3"));
    EXPECT_TRUE(registrySetString(phone, "c", "new"));
    EXPECT_TRUE(registrySetString(net, "ip", "5.6.7.8"));
    EXPECT_TRUE(kobSetRegistryString(kIni, "Added", "k", "v"));
    ASSERT_TRUE(kobRegFlushAllFile());
    // b keeps the blanks around its equals sign but loses those after the value, c lands below the
    // last key of its section and above the blank line, and ip keeps its CR. [Added] goes to the
    // end, with no further blank line since the file already ends in one.
    EXPECT_EQ(root.read(kIni),
              "; written by the factory\n"
              "\n"
              "[Phone]\n"
              "b = 3\n"
              "# keep me\n"
              "this line means nothing\n"
              "a=\"quoted\"\n"
              "c=new\n"
              "\n"
              "[Net]\r\n"
              "ip=5.6.7.8\r\n"
              "\n"
              "[Added]\n"
              "k=v\n");
}

TEST(Settings, DuplicateKeysCollapseToOneOnWrite) {
    testRoot root;
    root.write(kIni, "[s]\nk=first\nx=1\nk=second\n");
    EXPECT_EQ(kobGetProfileString(kIni, "s", "k", ""), "first");
    // The write changes the line that reads take, the first k, in its place above x, and drops the
    // later one. The file then holds one answer for every reader, whichever occurrence that reader
    // prefers.
    ASSERT_TRUE(kobSetProfileString(kIni, "s", "k", "only"));
    EXPECT_EQ(root.read(kIni), "[s]\nk=only\nx=1\n");
}

TEST(Settings, FlushCreatesMissingDirectoriesAndKeepsTheFileMode) {
    testRoot root;
    // The test makes no directories here, so the write has to create the path before it can store
    // the file.
    ASSERT_TRUE(kobSetProfileString("/config/user/voip/sipAccount0.cfg", "account", "Enable", "1"));
    EXPECT_EQ(root.read("/config/user/voip/sipAccount0.cfg"), "[account]\nEnable=1\n");

    root.write("/config/user/user.ini", "[s]\n");
    ::chmod(root.host("/config/user/user.ini").c_str(), 0600);
    // A flush puts a new file in place of the old one by rename, so the mode has to be carried
    // over. Without that step the file would get the default mode of a fresh file instead of 0600.
    ASSERT_TRUE(kobSetProfileString("/config/user/user.ini", "s", "k", "v"));
    EXPECT_EQ(statOf(root, "/config/user/user.ini").st_mode & 0777, 0600u);
}

TEST(Settings, BlanksAroundAValueReadTheSameBeforeAndAfterTheFile) {
    testRoot root;
    regHandle h = registryOpen(kIni, "s");
    ASSERT_TRUE(registrySetString(h, "k", "  v  "));
    // The value has to read as trimmed before the flush too. Otherwise the same key would change
    // its value on its way through the file, and setting v would count as an edit.
    EXPECT_EQ(KOB_SubClass::registryGetString(h, "k", ""), "v");
    EXPECT_FALSE(registrySetString(h, "k", "v"));  // the same value as far as the file goes
    ASSERT_TRUE(registryFlush(h));
    EXPECT_EQ(root.read(kIni), "[s]\nk=v\n");
}

// A file that exists but cannot be read must not be taken for an empty one: a later
// flush would write only this process's edits over everything else in it.
TEST(Settings, AFileThatCouldNotBeReadIsNeverOverwritten) {
    testRoot root;
    root.write(kIni, "[s]\nkeep=1\n");
    // Running out of descriptors stands in for an unreadable file, because it stops an open even
    // for root, whom file permissions would not stop.
    rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    // dup returns the lowest free descriptor number, and a limit of that number refuses exactly
    // this one and those above it. With 0 to 4 in use dup gives 5, and a limit of 5 allows only
    // numbers below 5.
    int lowest = ::dup(0);
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    rlimit tight = old;
    tight.rlim_cur = rlim_t(lowest);  // no descriptor free: the next open fails
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    // Results are collected in locals and checked after the limit is back. A fatal check in
    // between would return with the tight limit still in force for the whole test process.
    std::string seen = kobGetProfileString(kIni, "s", "keep", "unread");
    regHandle h = registryOpen(kIni, "s");
    bool setWhileTight = registrySetString(h, "added", "2");
    bool flushedWhileTight = registryFlush(h);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);

    EXPECT_EQ(seen, "unread");
    // The set succeeds because it only touches memory. The flush is the step that has to refuse,
    // since it cannot know what else the file holds.
    EXPECT_TRUE(setWhileTight);
    EXPECT_FALSE(flushedWhileTight);
    EXPECT_EQ(root.read(kIni), "[s]\nkeep=1\n");
    EXPECT_EQ(kobGetProfileString(kIni, "s", "keep", ""), "1");  // read again once it can be
    // The edit outlived the failed flush and is now merged into the file's own contents, so keep
    // and added both end up on disk.
    ASSERT_TRUE(registryFlush(h));
    EXPECT_EQ(root.read(kIni), "[s]\nkeep=1\nadded=2\n");
}

// Other writers.

TEST(Settings, AnotherWritersChangeIsSeenOnceTheFileChanges) {
    testRoot root;
    root.write(kIni, "[s]\nk=aaa\n");
    EXPECT_EQ(kobGetProfileString(kIni, "s", "k", ""), "aaa");

    rewriteInPlace(root, kIni, "[s]\nk=bbb\n");  // same size, same inode: only the mtime tells
    EXPECT_EQ(kobGetProfileString(kIni, "s", "k", ""), "bbb");

    // The child begins with a copy of this process's settings state, writes the file as a separate
    // process and turns success into exit code 0. The parent has to notice the new file by itself.
    ASSERT_EQ(inChild([] { return kobSetProfileString(kIni, "s", "k", "from child") ? 0 : 1; }), 0);
    EXPECT_EQ(kobGetProfileString(kIni, "s", "k", ""), "from child");

    ::unlink(root.host(kIni).c_str());
    // Once the file is gone its values are dropped, so the default comes back and not the last
    // value read.
    EXPECT_EQ(kobGetProfileString(kIni, "s", "k", "gone"), "gone");
}

TEST(Settings, UnsavedEditsSurviveAReloadAndMergeOnFlush) {
    testRoot root;
    root.write(kIni, "[s]\nmine=0\ntheirs=0\n");
    regHandle h = registryOpen(kIni, "s");
    EXPECT_TRUE(registrySetString(h, "mine", "1"));
    rewriteInPlace(root, kIni, "[s]\nmine=0\ntheirs=1\n");
    // This read reloads the file and lays the unsaved edit over it: theirs comes from the disk as
    // 1, while mine stays 1 although the disk says 0.
    EXPECT_EQ(registryGetInt(h, "theirs", -1), 1);
    EXPECT_EQ(registryGetInt(h, "mine", -1), 1);
    rewriteInPlace(root, kIni, "[s]\nmine=0\ntheirs=1\n[t]\nx=y\n");  // after our last read
    // The flush has to read the file again before it writes, because section t appeared after the
    // last look. Writing out the view in memory would lose it.
    ASSERT_TRUE(registryFlush(h));
    EXPECT_EQ(root.read(kIni), "[s]\nmine=1\ntheirs=1\n[t]\nx=y\n");
}

TEST(Settings, ABatchLooksAtTheDiskOnceAndItsFlushStillMerges) {
    testRoot root;
    root.write(kIni, "[s]\nmine=0\ntheirs=0\n");
    regHandle h = registryOpen(kIni, "s");
    {
        // While the batch lives, reads share one look at the file. The braces end it before the
        // last checks, which need a fresh look.
        settingsBatch batch;
        EXPECT_EQ(registryGetInt(h, "theirs", -1), 0);
        root.write(kIni, "[s]\nmine=0\ntheirs=1\n");  // another writer, during the batch
        EXPECT_EQ(registryGetInt(h, "theirs", -1), 0);  // the batch keeps its first look
        EXPECT_TRUE(registrySetString(h, "mine", "1"));
        EXPECT_EQ(registryGetInt(h, "mine", -1), 1);
        // The flush does look at the disk, even inside a batch: it picks up theirs=1, which the
        // batch's own reads did not show, and adds mine=1.
        ASSERT_TRUE(registryFlush(h));
    }
    EXPECT_EQ(root.read(kIni), "[s]\nmine=1\ntheirs=1\n");
    root.write(kIni, "[s]\nmine=1\ntheirs=2\n");
    EXPECT_EQ(registryGetInt(h, "theirs", -1), 2);  // outside a batch every read looks
}

TEST(Settings, OnlyChangedFilesAreWritten) {
    testRoot root;
    const char* other = "/config/user/user.ini";
    ASSERT_TRUE(kobSetProfileString(kIni, "s", "k", "1"));
    ASSERT_TRUE(kobSetProfileString(other, "s", "k", "1"));
    // Inode and mtime are the evidence here: a written file gets a new inode through the rename,
    // an untouched one keeps both.
    struct stat sysBefore = statOf(root, kIni);
    struct stat otherBefore = statOf(root, other);

    EXPECT_TRUE(kobRegFlushAllFile());  // nothing pending
    EXPECT_TRUE(registrySetString(registryOpen(kIni, "s"), "k", "2"));
    EXPECT_FALSE(registrySetString(registryOpen(other, "s"), "k", "1"));  // unchanged: nothing pending
    // Flushing this handle must not carry along the edit pending for the other file, so kIni still
    // has its old inode on the next line.
    EXPECT_TRUE(registryFlush(registryOpen(other, "s")));
    EXPECT_EQ(statOf(root, kIni).st_ino, sysBefore.st_ino);
    EXPECT_TRUE(kobRegFlushAllFile());

    struct stat sysAfter = statOf(root, kIni);
    struct stat otherAfter = statOf(root, other);
    EXPECT_NE(sysAfter.st_ino, sysBefore.st_ino);  // replaced by rename
    EXPECT_EQ(otherAfter.st_ino, otherBefore.st_ino);
    EXPECT_EQ(otherAfter.st_mtim.tv_nsec, otherBefore.st_mtim.tv_nsec);
    EXPECT_EQ(otherAfter.st_mtim.tv_sec, otherBefore.st_mtim.tv_sec);
}

TEST(Settings, ConcurrentWritersFromTwoThreadsLoseNothing) {
    testRoot root;
    // The two threads edit the same file in different sections, and a flush by one also covers
    // whatever the other has pending, because it flushes all files.
    auto writer = [](const char* section) {
        regHandle h = registryOpen(kIni, section);
        for (int i = 0; i < 200; ++i) {
            registrySetString(h, ("k" + std::to_string(i)).c_str(), std::to_string(i).c_str());
            // Flushes at i = 0, 50, 100 and 150, so the edits from 151 on can be left for the
            // final flush after both joins.
            if (i % 50 == 0) kobRegFlushAllFile();
        }
    };
    std::thread a(writer, "a");
    std::thread b(writer, "b");
    a.join();
    b.join();
    ASSERT_TRUE(kobRegFlushAllFile());
    iniFile ini;
    ASSERT_TRUE(ini.Load(kIni));
    EXPECT_EQ(ini.GetTextValue("a", "k199", ""), "199");
    EXPECT_EQ(ini.GetTextValue("b", "k0", ""), "0");
    ASSERT_EQ(ini.Sections().size(), 2u);
    // 200 keys in each section make 400: a lost edit would lower the sum and a doubled line would
    // raise it.
    EXPECT_EQ(ini.Sections()[0].entries.size() + ini.Sections()[1].entries.size(), 400u);
}

// A full file system: the child gets a private mount namespace with a tiny tmpfs as
// its phone root, so the host's mounts are never touched. A write handed to the writer
// thread fails the same way, later: its edits stay unsaved for the next flush.
TEST(Settings, FlushOnAFullFileSystemFailsAndKeepsTheOldFile) {
    for (bool behind : {false, true}) {
        SCOPED_TRACE(behind ? "written behind" : "flushed");
        testRoot root;
        std::string mnt = root.host("/mnt");
        ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
        // The child reports by exit code: 0 for success, 77 where the namespace or a mount is not
        // permitted, and a small number for the step that failed.
        int code = inChild([&mnt, behind] {
            if (::unshare(CLONE_NEWNS) != 0) return 77;
            // Comes before the tmpfs mount, because a shared mount of / would pass that one on to
            // the host.
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
            if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) return 77;
            setPhoneRoot(mnt);
            // The fork copied the parent's settings state, so the reset follows the change of root
            // and comes before the first settings call in the child.
            settingsSeamReset();
            // Stored while there is still room; this is the value that has to survive the failing
            // writes.
            if (!kobSetProfileString("/config/a.ini", "s", "k", "old")) return 2;
            int fd = ::open((mnt + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
            char block[4096] = {0};
            // The first loop fills the disk in blocks and the second takes the bytes that may be
            // left, each until write stops returning a positive count.
            while (::write(fd, block, sizeof(block)) > 0) {
            }
            while (::write(fd, block, 1) > 0) {
            }
            // Big enough to need new space, of which the full file system has none.
            std::string big(16384, 'x');
            regHandle h = registryOpen("/config/a.ini", "s");
            if (!registrySetString(h, "k", big.c_str())) return 3;
            if (behind) {
                if (!registryFlushBehind(h)) return 4;  // started; its failure shows later
                // Waits for the writer thread, so that the checks below see its failure and not a
                // write still under way.
                registryFinishWrites();
            } else if (registryFlush(h)) {
                return 4;
            }
            // With the disk still full a further try must fail too. Success here would mean that
            // the first failure had dropped the edit.
            if (kobRegFlushAllFile()) return 4;
            iniFile ini;
            // iniFile loads from the disk, whereas the registry read two steps below returns the
            // pending value. The disk must still say old while the store says big.
            if (!ini.Load("/config/a.ini") || ini.GetTextValue("s", "k", "") != "old") return 5;
            if (entriesIn(mnt + "/config") != 1) return 6;  // no temporary file left behind
            if (KOB_SubClass::registryGetString(h, "k", "") != big) return 7;  // still pending
            ::close(fd);
            ::unlink((mnt + "/filler").c_str());
            // With the filler gone the same edit goes out without being set again.
            if (!kobRegFlushAllFile()) return 8;
            if (!ini.Load("/config/a.ini") || ini.GetTextValue("s", "k", "") != big) return 9;
            return 0;
        });
        if (code == 77) GTEST_SKIP() << "no private mount namespace here";
        EXPECT_EQ(code, 0);
    }
}

// A write handed to the writer thread ends before anything looks at its file again, and
// before any other write.
TEST(Settings, AWriteBehindEndsBeforeItsFileIsUsedAgain) {
    testRoot root;
    const char* const other = "/config/system/other.ini";
    regHandle a = registryOpen(kIni, "s");
    regHandle b = registryOpen(other, "s");
    ASSERT_TRUE(registrySetString(a, "k", "1"));
    ASSERT_TRUE(registryFlushBehind(a));
    iniFile ini;  // a reader of the disk
    // The load has to wait for a write of this file that is still under way; without the wait it
    // could find no file yet.
    ASSERT_TRUE(ini.Load(kIni));
    EXPECT_EQ(ini.GetTextValue("s", "k", ""), "1");

    ASSERT_TRUE(registrySetString(a, "k", "2"));
    ASSERT_TRUE(registryFlushBehind(a));
    // Neither edit may get lost: k=2 belongs to the write already handed over, and j=3 goes out
    // with the next one.
    ASSERT_TRUE(registrySetString(a, "j", "3"));  // the same file again, while it is written
    ASSERT_TRUE(registryFlushBehind(a));
    ASSERT_TRUE(registrySetString(b, "k", "4"));
    // This flush waits for the writer thread first, so kIni can be read right after it without a
    // call to registryFinishWrites.
    ASSERT_TRUE(registryFlush(b));
    EXPECT_EQ(root.read(kIni), "[s]\nk=2\nj=3\n");  // written before the other file was
    EXPECT_EQ(root.read(other), "[s]\nk=4\n");
    EXPECT_TRUE(registryFlushBehind(a));  // nothing unsaved: nothing to write
    registryFinishWrites();
    EXPECT_EQ(root.read(kIni), "[s]\nk=2\nj=3\n");
}

// Monitors.

namespace {

// A loop without messages of its own. The tests use it to run functions and to have monitor calls
// delivered.
class monitorLoop : public chThreadLocal {
public:
    monitorLoop() : chThreadLocal("settingsMonitorTest") {}
    int OnMessage(msgObject&) override { return 0; }
};

// Records each call with the value its section then holds.
class sectionTarget : public chMsgProcesser {
public:
    // Runs on the loop's thread while the test thread waits, hence the lock around the list. The
    // handle arrives in lParam. The value is read at delivery, so a late call records the newest
    // value and not the one that caused it.
    int onChange(msgObject& msg) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vSeen.push_back({reinterpret_cast<regHandle>(msg.lParam),
                           KOB_SubClass::registryGetString(reinterpret_cast<regHandle>(msg.lParam), "k", "")});
        m_cv.notify_all();
        return 1;
    }
    // Waits for the n-th call; the bound only matters when the test is failing.
    bool waitFor(size_t n) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate also counts calls that came before the wait began. It asks for at least n,
        // so a test that needs an exact number checks the size of seen() as well.
        return m_cv.wait_for(lock, std::chrono::seconds(5), [&] { return m_vSeen.size() >= n; });
    }
    // Returns a copy, so the test can inspect it while further calls may still come in.
    std::vector<std::pair<regHandle, std::string>> seen() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vSeen;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::pair<regHandle, std::string>> m_vSeen;
};

class MonitorTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(uCSystemShareHelpergetGlobalObject().LaunchLocalThread(m_loop)); }
    // The monitor is stopped before the loop ends and before the members are destroyed, so that no
    // call can reach a target that is gone.
    void TearDown() override {
        chRegistryMonitor::StopMonitor(&m_target);
        uCSystemShareHelpergetGlobalObject().ShutdownLocalThread(m_loop);
    }
    // Runs fn on the loop and waits for it, so everything posted before has run too.
    bool onLoop(std::function<bool()> fn) {
        // Shared because the wait below can time out. onLoop then returns while the posted
        // function may still run, and a promise on this stack frame would be gone by then.
        auto done = std::make_shared<std::promise<bool>>();
        auto result = done->get_future();
        if (!msgRunOnLoop(&m_loop, [fn, done] { done->set_value(fn()); })) return false;
        // A refused post, a timeout and a false result of fn all come back as false.
        return result.wait_for(std::chrono::seconds(5)) == std::future_status::ready && result.get();
    }
    // Registers from inside the loop, because MonitorSection returns false when it is called from
    // the test thread.
    bool monitor(const char* section) {
        return onLoop([this, section] {
            return chRegistryMonitor::MonitorSection(kIni, section, &m_target,
                                                     asMsgMethod(&sectionTarget::onChange));
        });
    }

    testRoot m_root;
    monitorLoop m_loop;
    sectionTarget m_target;
};

}  // namespace

TEST_F(MonitorTest, OwnChangesFireOnFlushForTheWatchedSectionOnly) {
    m_root.write(kIni, "[watched]\nk=0\n[other]\nk=0\n");
    ASSERT_TRUE(monitor("watched"));
    EXPECT_FALSE(chRegistryMonitor::MonitorSection(kIni, "watched", &m_target,
                                                   asMsgMethod(&sectionTarget::onChange)));  // no loop here

    ASSERT_TRUE(kobSetProfileString(kIni, "other", "k", "1"));
    regHandle h = registryOpen(kIni, "watched");
    ASSERT_TRUE(registrySetString(h, "k", "1"));
    // An empty function acts as a barrier: calls posted earlier have run once it returns, so an
    // empty list means no call rather than one still on its way.
    ASSERT_TRUE(onLoop([] { return true; }));
    EXPECT_TRUE(m_target.seen().empty());  // unflushed and unrelated changes are silent

    ASSERT_TRUE(registryFlush(h));
    // Waiting here keeps the two changes apart. The target records the value at delivery, so
    // without the wait both calls could record 2.
    ASSERT_TRUE(m_target.waitFor(1));
    ASSERT_TRUE(kobSetProfileString(kIni, "watched", "k", "1"));  // no change, no call
    ASSERT_TRUE(kobSetProfileString(kIni, "watched", "k", "2"));
    ASSERT_TRUE(m_target.waitFor(2));
    ASSERT_TRUE(onLoop([] { return true; }));
    auto seen = m_target.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].first, h);
    EXPECT_EQ(seen[0].second, "1");
    EXPECT_EQ(seen[1].second, "2");
}

TEST_F(MonitorTest, AWriteBehindFiresOnceItEnds) {
    m_root.write(kIni, "[watched]\nk=0\n");
    ASSERT_TRUE(monitor("watched"));
    regHandle h = registryOpen(kIni, "watched");
    ASSERT_TRUE(registrySetString(h, "k", "1"));
    ASSERT_TRUE(registryFlushBehind(h));
    registryFinishWrites();
    ASSERT_TRUE(m_target.waitFor(1));
    auto seen = m_target.seen();
    // One call in total: neither the edit in memory nor handing it to the writer thread adds one
    // of its own.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].second, "1");
}

TEST_F(MonitorTest, AnotherProcesssChangeFires) {
    m_root.write(kIni, "[watched]\nk=0\n[other]\nk=0\n");
    ASSERT_TRUE(monitor("watched"));
    m_root.write(kIni, "[watched]\nk=0\n[other]\nk=1\n");  // unrelated
    // The new text is written under another name in the same directory and then renamed over the
    // file. The watch has to notice a name that now leads to another inode, not just writes to the
    // old one.
    std::string tmp = m_root.host("/config/system/.system.ini.new");
    std::ofstream(tmp) << "[watched]\nk=5\n[other]\nk=1\n";
    ASSERT_EQ(::rename(tmp.c_str(), m_root.host(kIni).c_str()), 0);  // an atomic writer

    ASSERT_TRUE(m_target.waitFor(1));
    ASSERT_TRUE(onLoop([] { return true; }));
    auto seen = m_target.seen();
    // The change in the other section and the events of the temporary file must not add calls; the
    // barrier above lets late ones arrive before the count.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, registryOpen(kIni, "watched"));
    EXPECT_EQ(seen[0].second, "5");
}

// When the kernel drops events, every watched file is looked at again. A write through a
// hard link elsewhere raises no event in the watched directory: the change is unseen.
TEST_F(MonitorTest, LostEventsMakeTheStoreLookAtEveryWatchedFile) {
    m_root.write(kIni, "[watched]\nk=0\n");
    ASSERT_TRUE(monitor("watched"));
    // Written only to have the directory made, since the link needs a place outside the watched
    // one.
    m_root.write("/elsewhere/.keep", "");
    std::string link = m_root.host("/elsewhere/link.ini");
    ASSERT_EQ(::link(m_root.host(kIni).c_str(), link.c_str()), 0);
    // Both names lead to one inode, so truncating and writing through the link changes what kIni
    // holds as well.
    std::ofstream(link, std::ios::trunc) << "[watched]\nk=5\n";
    ASSERT_TRUE(onLoop([] { return true; }));
    ASSERT_TRUE(m_target.seen().empty());

    // inotify reports an overflowing event queue with watch descriptor -1, and this call imitates
    // that report.
    settingsStore::instance().onDirEvent(-1, "");
    ASSERT_TRUE(m_target.waitFor(1));
    EXPECT_EQ(m_target.seen()[0].second, "5");
}

// A change seen before StopMonitor but delivered after it must not reach the target.
TEST_F(MonitorTest, StoppedMonitorsStaySilent) {
    ASSERT_TRUE(monitor("watched"));
    // Write and stop share one function on the loop, so a call caused by the write can only be
    // queued behind it. When its turn comes the monitor is already gone.
    ASSERT_TRUE(onLoop([this] {
        bool written = kobSetProfileString(kIni, "watched", "k", "1");
        chRegistryMonitor::StopMonitor(&m_target);
        return written;
    }));
    // A change made after the stop has to stay silent too. The barrier that follows gives both
    // changes the chance to arrive before the list is checked.
    ASSERT_TRUE(kobSetProfileString(kIni, "watched", "k", "2"));
    ASSERT_TRUE(onLoop([] { return true; }));
    EXPECT_TRUE(m_target.seen().empty());
}
