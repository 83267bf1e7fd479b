/*
 * Tests the system helpers: hardware version and model name, password sealing, killing processes,
 * rebooting, file and directory functions, and checked access to settings. File tests use phone
 * paths inside a testRoot and look at the result through that root. Device calls go through a
 * replaceable actions object, so a stub can answer for the drivers and record what it was asked.
 * Killing runs in a PID namespace of its own and rebooting in a child process, since both would
 * otherwise end the test run.
 */
#include "sysutil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fileStream.h"
#include "platform/clock.h"
#include "platform/devactions.h"
#include "loggedRootTest.h"
#include "stubDevice.h"
#include "testClock.h"
#include "testRoot.h"

namespace {

// Hands the version out only on the keypad, so the LCD's refusal must fall through.
class keypadAnswers : public stubDeviceActions {
public:
    explicit keypadAnswers(std::string answer) : m_strAnswer(std::move(answer)) {}
    devFd openDevice(const char* path, int flags) override {
        devFd fd = stubDeviceActions::openDevice(path, flags);
        // lcdIoctl is given only a descriptor number, so the path behind each one is remembered
        // here.
        if (fd.valid()) m_mapPaths[fd.get()] = path;
        return fd;
    }
    int lcdIoctl(int fd, unsigned long request, void* arg) override {
        // Recorded before the answer is chosen, so that refused requests appear in the list as
        // well.
        m_vAsked.push_back(m_mapPaths[fd]);
        if (request != 22 || m_mapPaths[fd] != "/dev/keypad0") return -1;
        std::strcpy(static_cast<char*>(arg), m_strAnswer.c_str());
        return 0;
    }
    std::vector<std::string> m_vAsked;

private:
    std::string m_strAnswer;
    std::map<int, std::string> m_mapPaths;
};

}  // namespace

TEST(SysDevice, ModelNameByHardwareVersion) {
    // In these rows the first number settles the model except for 23, where the later numbers
    // split it over four names and the short 23.1 still gives TeakP. 40 and 6 give Alder, the name
    // the all-zero version gets too.
    struct {
        const char* version;
        const char* model;
    } cases[] = {
        {"1.0.0.0.0.0.0", "Alder"},   {"15.2.0.0.0.0.0", "Alder"}, {"2.0.0.0.0.0.0", "Holly"},
        {"8.0.0.0.0.0.0", "Sorrel"},  {"4.0.0.0.0.0.0", "Birch"},  {"14.0.0.0.0.0.0", "Cedar"},
        {"13.0.0.0.0.0.0", "Hazel"},  {"10.0.0.0.0.0.0", "Larch"}, {"11.0.0.0.0.0.0", "Maple"},
        {"21.0.0.0.0.0.0", "Walnut"}, {"22.0.0.0.0.0.0", "Pine"},  {"23.0.0.16.0.0.9", "RowanT"},
        {"23.0.0.32.0.0.8", "SpruceT"}, {"23.0.0.0.0.0.7", "SpruceP"}, {"23.0.0.15.0.0.6", "TeakP"},
        {"23.1", "TeakP"},            {"25.0.0.0.0.0.0", "Willow"}, {"27.0.0.0.0.0.0", "Yew"},
        {"28.0.0.0.0.0.0", "Aspen"},  {"29.0.0.0.0.0.0", "Beech"}, {"30.0.0.0.0.0.0", "Cypress"},
        {"31.0.0.0.0.0.0", "Hemlock"}, {"34.0.0.0.0.0.0", "Juniper"}, {"35.0.0.0.0.0.0", "Linden"},
        {"36.0.0.0.0.0.0", "Poplar"}, {"40.1.1.1.1.1.1", "Alder"}, {"6.0.0.0.0.0.0", "Alder"},
    };
    testRoot root;
    for (const auto& c : cases) {
        // The file ends in a newline, which must not become part of the version.
        root.write("/proc/hwversion", std::string(c.version) + "\n");
        EXPECT_EQ(sysGetHardwareVersion(), c.version);
        char buffer[48] = {0};
        sysGetDeviceName(buffer, sizeof(buffer));
        EXPECT_STREQ(buffer, c.model) << c.version;
    }
}

TEST(SysDevice, HardwareVersionFallsBackToTheDrivers) {
    testRoot root;
    // Nothing known: the default, and the LCD is not even there.
    EXPECT_EQ(sysGetHardwareVersion(), "0.0.0.0.0.0.0");
    root.write("/proc/hwversion", "0.0.0.0.0.0.0\n");
    EXPECT_EQ(sysGetDeviceName(), "Alder");

    // The LCD refuses request 22 (the host stand-in says ENOTTY): the text stays.
    root.write("/dev/lcd0", "");
    root.write("/dev/keypad0", "");
    EXPECT_EQ(sysGetHardwareVersion(), "0.0.0.0.0.0.0");

    // Constructing the stub puts it in place; nothing passes it to sysGetHardwareVersion.
    keypadAnswers actions("23.0.0.16.0.0.9");
    EXPECT_EQ(sysGetHardwareVersion(), "23.0.0.16.0.0.9");
    // The LCD is asked first, and its refusal leads on to the keypad instead of ending the search.
    EXPECT_EQ(actions.m_vAsked, (std::vector<std::string>{"/dev/lcd0", "/dev/keypad0"}));

    // A version that does not begin with "0" is taken without asking anyone.
    actions.m_vAsked.clear();
    // The version ends at the blank, and the rest of the line is dropped.
    root.write("/proc/hwversion", "5.1.2.3.4.5.6 trailing\n");
    EXPECT_EQ(sysGetHardwareVersion(), "5.1.2.3.4.5.6");
    EXPECT_TRUE(actions.m_vAsked.empty());
}

TEST(SysDevice, EnLockDecidesWhetherPasswordsAreEncrypted) {
    // Encryption is on unless EnLock is exactly 0. A missing file and a missing key count as on,
    // and so does 00, which shows that the value is compared as text and not as a number.
    struct {
        const char* userIni;  // nullptr: no file
        int enabled;
    } cases[] = {
        {nullptr, 1},
        {"[PhoneSetting]\n", 1},
        {"[PhoneSetting]\nEnLock = 0\n", 0},
        {"[PhoneSetting]\nEnLock = 1\n", 1},
        {"[PhoneSetting]\nEnLock = 00\n", 1},
    };
    for (const auto& c : cases) {
        // A fresh root for each row, so that the row without a file does not depend on its place
        // in the table.
        testRoot root;
        if (c.userIni) root.write("/config/user/user.ini", c.userIni);
        EXPECT_EQ(sysEnLockEnabled(), c.enabled) << (c.userIni ? c.userIni : "(none)");

        std::string text = "s3cret";
        // Both calls work on the text in place and return 1 when they changed it. With encryption
        // off neither touches it, so the last check holds for every row.
        EXPECT_EQ(sysEncryptPassword(text), c.enabled);
        if (c.enabled) {
            EXPECT_NE(text, "s3cret");
            EXPECT_EQ(sysDecryptPassword(text), 1);
        } else {
            EXPECT_EQ(sysDecryptPassword(text), 0);
        }
        EXPECT_EQ(text, "s3cret");
    }
}

TEST(SysDevice, DecryptFailureKeepsTheText) {
    testRoot root;
    std::string text = "not-sealed";
    // No EnLock is set, so encryption is on and the 0 is due to the text itself, not to the
    // setting.
    EXPECT_EQ(sysDecryptPassword(text), 0);
    EXPECT_EQ(text, "not-sealed");
    std::string empty;
    EXPECT_EQ(sysDecryptPassword(empty), 0);
}

// ---- killing processes, inside a PID namespace of our own ------------------------------

namespace {

// Returns once the child carries its new name.
pid_t spawnNamed(const char* name) {
    // The pipe holds the parent back until the child has renamed itself. Without it a kill by name
    // could come while the child still carries its parent's name.
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_NAME, name);
        char byte = 1;
        if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
        // pause returns after a handled signal, hence the loop: the child stays until something
        // kills it.
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    // The parent has closed its own write end by now, so a child that dies before writing gives
    // end of file. read then returns 0 and the caller gets -1 instead of hanging.
    if (pid > 0 && ::read(ready[0], &byte, 1) != 1) pid = -1;
    ::close(ready[0]);
    return pid;
}

// Blocks until the child ends and reaps it. Checking for SIGKILL tells a kill from a child that
// exited by itself or died of another signal.
bool diedOfKill(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// With WNOHANG waitpid returns 0 for a child that has not ended. A child that has ended is reaped
// by this call, so diedOfKill would no longer find it.
bool stillRunning(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == 0;
}

// Runs as pid 1 of the namespace; the exit status names the first failed check.
int killScenario() {
    // Propagation is switched off first, so that the mount below does not show up outside this
    // namespace. A new /proc is needed because the inherited one still lists the processes of the
    // outer PID namespace.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 10;
    if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) return 11;
    pid_t a1 = spawnNamed("victimA");
    pid_t a2 = spawnNamed("victimA");
    pid_t b = spawnNamed("victimB");
    pid_t c = spawnNamed("victimC");
    if (a1 < 0 || a2 < 0 || b < 0 || c < 0) return 12;

    // The second argument is the length of the list and the third chooses its meaning: 0 kills the
    // named processes, 1 keeps them and kills the others.
    const char* onlyA[] = {"victimA"};
    if (sysKillProcesses(onlyA, 1, 0) != 0) return 20;
    if (!diedOfKill(a1) || !diedOfKill(a2)) return 21;
    if (!stillRunning(b) || !stillRunning(c)) return 22;

    const char* keepB[] = {"victimB"};
    // victimC goes and victimB stays. The caller is not on the list either, yet it has to be
    // spared or the scenario would end here.
    if (sysKillProcesses(keepB, 1, 1) != 0) return 30;
    if (!diedOfKill(c)) return 31;
    if (!stillRunning(b)) return 32;

    // keep with an empty list: everything but ourselves goes.
    if (sysKillProcesses(nullptr, 0, 1) != 0) return 40;
    if (!diedOfKill(b)) return 41;
    return 0;
}

}  // namespace

TEST(SysKill, KillsByNameOrKeepsInsideOwnPidNamespace) {
    // Two forks are needed: unshare with CLONE_NEWPID leaves the caller where it is and puts only
    // its later children into the new namespace, so the second fork gives the pid 1 there. The
    // first keeps the test process itself out of the change.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) ::_exit(2);
        pid_t init = ::fork();
        // When this pid 1 exits, the kernel kills whatever is left in its namespace, so a scenario
        // that stops early leaves no processes behind.
        if (init == 0) ::_exit(killScenario());
        int status = 0;
        // 3 stands for a scenario that did not exit by itself and 2 above for namespaces that
        // could not be made; the codes from 10 up come from killScenario.
        if (init < 0 || ::waitpid(init, &status, 0) != init || !WIFEXITED(status)) ::_exit(3);
        ::_exit(WEXITSTATUS(status));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed check " << WEXITSTATUS(status);
}

TEST(SysKill, HostStandInOnlyReachesDescendants) {
    if (devActionsAreReal()) GTEST_SKIP() << "device build";
    // Signal 0 only asks whether a process could be signalled, so accepting a pid here by mistake
    // would harm nobody. 0 and -1 are tried because kill takes them as the caller's process group
    // and as every process it may signal.
    EXPECT_EQ(devActions().killProcess(static_cast<int>(::getppid()), 0), -1);
    EXPECT_EQ(devActions().killProcess(1, 0), -1);
    EXPECT_EQ(devActions().killProcess(0, 0), -1);
    EXPECT_EQ(devActions().killProcess(-1, 0), -1);
    pid_t child = spawnNamed("victimD");
    EXPECT_EQ(devActions().killProcess(child, SIGKILL), 0);
    EXPECT_TRUE(diedOfKill(child));
}

// ---- reboot ------------------------------------------------------------------------------

TEST(SysReboot, RecordedInTheRootAfterTheWatchdogWait) {
    if (devActionsAreReal()) GTEST_SKIP() << "device build reboots for real";
    struct {
        bool keypad;
        int sleptSeconds;  // the watchdog wait, plus two seconds of syncing with a keypad
    } cases[] = {{false, 10}, {true, 12}};
    for (const auto& c : cases) {
        testRoot root;
        if (c.keypad) root.write("/dev/keypad0", "");
        testClock clock;
        // The record has to begin with the time of the reboot: the clock's time now plus 10
        // seconds, or plus 12 with a keypad.
        std::string expected = std::to_string(static_cast<long long>(clock.wallSeconds() + c.sleptSeconds)) + " ";
        // The call ends its process, so it runs in the child of a death test and has to exit with
        // 0. The record is a file and therefore outlives that child, unlike anything changed in
        // memory.
        EXPECT_EXIT(sysRebootPhone(), ::testing::ExitedWithCode(0), "");
        std::string record = root.read("/tmp/.reboot");
        // rfind with position 0 can match only at the start, which makes this a prefix test.
        EXPECT_EQ(record.rfind(expected, 0), 0u) << record;
        EXPECT_NE(record.find("sysRebootPhone"), std::string::npos);
    }
}

// ---- file functions ------------------------------------------------------------------------

TEST(SysFiles, FreeSpaceRules) {
    testRoot root;
    // A file under /tmp gets one fixed answer, while a path without a directory part and a null
    // path get 0.
    EXPECT_EQ(sysGetFreeSpace("/tmp/a.bin"), 62914560);
    EXPECT_EQ(sysGetFreeSpace("a.bin"), 0);
    EXPECT_EQ(sysGetFreeSpace(nullptr), 0);
    // Asking for space makes the directory part of the path, as the next check shows.
    EXPECT_GT(sysGetFreeSpace("/data/new/dir/a.bin"), 0);
    EXPECT_TRUE(root.exists("/data/new/dir"));
    // The directory cannot be made through a file.
    root.write("/data/file", "x");
    EXPECT_EQ(sysGetFreeSpace("/data/file/a.bin"), 0);
}

TEST(SysFiles, MakeDirs) {
    testRoot root;
    EXPECT_EQ(sysMakeDirs("/data/a/b"), 0);
    EXPECT_TRUE(root.exists("/data/a/b"));
    // A directory that is already there counts as success, with or without a slash at the end.
    EXPECT_EQ(sysMakeDirs("/data/a/b"), 0);
    EXPECT_EQ(sysMakeDirs("/data/a/b/"), 0);
    root.write("/data/f", "x");
    EXPECT_EQ(sysMakeDirs("/data/f/g"), -1);
    EXPECT_EQ(sysMakeDirs(nullptr), -1);
    EXPECT_EQ(sysMakeDirs(""), 0);  // the directory part of "/a.bin"
    // Made for everyone, as the callers that share these directories expect.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat made {};
    ASSERT_EQ(::stat(root.host("/data/a").c_str(), &made), 0);
    // The mask can only be read by setting it, so it was set to 0 and put straight back. The
    // expected mode is 0777 less its bits, for example 0755 with a mask of 022.
    EXPECT_EQ(made.st_mode & 07777, 0777u & ~mask);
}

TEST(SysFiles, ClearDirRemovesContentButNotLinkTargets) {
    testRoot root;
    root.write("/data/keep/precious", "p");
    root.write("/data/d/one", "1");
    root.write("/data/d/sub/two", "22");
    root.write("/data/d/sub/deeper/three", "333");
    // The link leads out of the directory to be cleared. The link itself has to go without being
    // followed, or precious would be deleted with it.
    ASSERT_EQ(::symlink(root.host("/data/keep").c_str(), root.host("/data/d/link").c_str()), 0);

    EXPECT_EQ(sysClearDir("/data/d"), 0);
    EXPECT_TRUE(root.exists("/data/d"));
    std::list<std::string> left;
    EXPECT_EQ(sysListFiles("/data/d", left, false), 0);
    EXPECT_TRUE(left.empty());
    // Checked separately because sysListFiles leaves out directories, so an empty list does not
    // prove that sub is gone.
    EXPECT_FALSE(root.exists("/data/d/sub"));
    EXPECT_EQ(root.read("/data/keep/precious"), "p");
    EXPECT_EQ(sysClearDir("/data/missing"), -1);
    EXPECT_EQ(sysClearDir(nullptr), -1);
}

TEST(SysFiles, ListFilesAndSizes) {
    testRoot root;
    root.write("/data/l/a", "aaaa");
    root.write("/data/l/b", "bb");
    root.write("/data/l/sub/c", "cccccc");
    // The stale entry shows that the list is replaced and not added to.
    std::list<std::string> files = {"stale"};
    ASSERT_EQ(sysListFiles("/data/l", files, false), 0);
    // Directory order is not defined, so the names are sorted before they are compared.
    files.sort();
    EXPECT_EQ(files, (std::list<std::string>{"a", "b"}));
    // With true the names come back as full phone paths, and a slash at the end of the directory
    // is not doubled.
    ASSERT_EQ(sysListFiles("/data/l/", files, true), 0);
    files.sort();
    EXPECT_EQ(files, (std::list<std::string>{"/data/l/a", "/data/l/b"}));
    EXPECT_EQ(sysListFiles("/data/none", files, true), -1);

    EXPECT_EQ(sysGetFileSize("/data/l/a"), 4);
    EXPECT_EQ(sysGetFileSize("/data/l/none"), -1);
    EXPECT_EQ(sysGetFileSize(nullptr), -1);
    struct stat l {}, sub {};
    ASSERT_EQ(::lstat(root.host("/data/l").c_str(), &l), 0);
    ASSERT_EQ(::lstat(root.host("/data/l/sub").c_str(), &sub), 0);
    // Directories count with their own st_size, which depends on the host file system and is
    // therefore measured. The files add 4 + 2 + 6 = 12 bytes.
    EXPECT_EQ(sysGetDirSize("/data/l"), l.st_size + sub.st_size + 4 + 2 + 6);
    EXPECT_EQ(sysGetDirSize("/data/l/b"), 2);
    // A missing path counts as 0 here but a null one as -1, whereas sysGetFileSize gives -1 for
    // both.
    EXPECT_EQ(sysGetDirSize("/data/none"), 0);
    EXPECT_EQ(sysGetDirSize(nullptr), -1);
}

TEST(SysFiles, CopyFile) {
    testRoot root;
    std::string big;
    // Running numbers instead of one repeated byte, so that a piece left out, doubled or moved
    // during the copy changes the text.
    for (int i = 0; big.size() < 1300000; ++i) big += std::to_string(i) + ",";
    root.write("/data/src.bin", big);
    EXPECT_EQ(sysCopyFile("/data/src.bin", "/data/dst.bin"), 0);
    EXPECT_EQ(root.read("/data/dst.bin"), big);
    root.write("/data/empty", "");
    // An empty source must leave nothing of the big file that was in the target before.
    EXPECT_EQ(sysCopyFile("/data/empty", "/data/dst.bin"), 0);
    EXPECT_EQ(root.read("/data/dst.bin"), "");

    EXPECT_EQ(sysCopyFile("/data/none", "/data/dst2.bin"), -1);
    // A source that cannot be opened must not leave an empty target behind.
    EXPECT_FALSE(root.exists("/data/dst2.bin"));
    EXPECT_EQ(sysCopyFile("/data/src.bin", "/data/no/dir/x"), -1);
    EXPECT_EQ(sysCopyFile(nullptr, "/data/x"), -1);
    // The copy replaces the target whole (power cuts and full disks: crash_test).
    EXPECT_EQ(listHostNames(root.host("/data")), (std::set<std::string>{"dst.bin", "empty", "src.bin"}));
}

class SysCopyLog : public loggedRootTest {};

// Both copiers are one copy behind their own lines: each failing side says which it was.
// A file URL's copy also keeps to the phone's own files.
TEST_F(SysCopyLog, FailedCopyNamesItsSide) {
    root.write("/tmp/a.cfg", "abc");
    EXPECT_EQ(copyLocalFile("/tmp/a.cfg", "/tmp/b.cfg"), 0);
    EXPECT_EQ(root.read("/tmp/b.cfg"), "abc");
    using copier = int (*)(const char*, const char*);
    // The same two failures go to both copiers, and each has to report them in its own words. The
    // last row adds a path that only copyLocalFile is asked for and has to refuse.
    const struct {
        copier copy;
        const char* source;
        const char* target;
        const char* line;
    } cases[] = {
        {sysCopyFile, "/tmp/none", "/tmp/c.cfg", "Source [/tmp/none] can't open!"},
        {sysCopyFile, "/tmp/a.cfg", "/tmp/no/c.cfg", "Target [/tmp/no/c.cfg] can't open!"},
        {copyLocalFile, "/tmp/none", "/tmp/c.cfg", "Open Stream Failed : [path = /tmp/none]"},
        {copyLocalFile, "/tmp/a.cfg", "/tmp/no/c.cfg", "Open [/tmp/no/c.cfg] fail"},
        {copyLocalFile, "/etc/passwd", "/tmp/c.cfg", "Local file [/etc/passwd] refused"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.copy(c.source, c.target), -1) << c.line;
        EXPECT_TRUE(logged(c.line)) << sink.all();
    }
    EXPECT_FALSE(root.exists("/tmp/c.cfg"));
}

TEST(SysSettings, CheckedAccess) {
    testRoot root;
    root.write("/config/system/system.ini", "[S]\nk = v\nn = 7\n");
    EXPECT_EQ(sysGetRegString("/config/system/system.ini", "S", "k", "d"), "v");
    EXPECT_EQ(sysGetRegString(nullptr, "S", "k", "d"), "d");
    EXPECT_EQ(sysGetRegString("/config/system/system.ini", "S", nullptr, "d"), "d");
    EXPECT_FALSE(sysSetRegString("/config/system/system.ini", nullptr, "k", "w"));
    // Returns the value held before, v, and stores the new one, which the next read finds.
    EXPECT_EQ(sysSwapRegString("/config/system/system.ini", "S", "k", "w"), "v");
    EXPECT_EQ(sysGetRegString("/config/system/system.ini", "S", "k", "d"), "w");

    regHandle h = sysRegOpen("/config/system/system.ini", "S");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(sysRegGetInt(h, "n", 0), 7);
    // A null handle or key gives the default on reads and false on set and flush.
    EXPECT_EQ(sysRegGetInt(nullptr, "n", 5), 5);
    EXPECT_EQ(sysRegGetString(nullptr, "k", "d"), "d");
    EXPECT_EQ(sysRegGetString(h, nullptr, "d"), "d");
    EXPECT_FALSE(sysRegSetString(nullptr, "k", "x"));
    EXPECT_FALSE(sysRegFlush(nullptr));
    EXPECT_TRUE(sysRegSetString(h, "k", "x"));
    EXPECT_TRUE(sysRegFlush(h));
    // No other part of this file contains an x, so finding one shows that the flush reached the
    // disk.
    EXPECT_NE(root.read("/config/system/system.ini").find("x"), std::string::npos);
    EXPECT_EQ(sysRegOpen(nullptr, "S"), nullptr);
}
