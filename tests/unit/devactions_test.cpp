#include "platform/devactions.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "log.h"
#include "logSink.h"
#include "testRoot.h"

namespace {

class hostActions : public ::testing::Test {
protected:
    void SetUp() override {
        if (devActionsAreReal()) GTEST_SKIP() << "device build";
    }
    testRoot m_root;
};

}  // namespace

TEST_F(hostActions, FlashStandInGeometryBadBlocksAndErase) {
    const uint32_t block = kHostMtdEraseSize;
    m_root.write("/dev/mtd3", std::string(4 * block, 'A'));
    m_root.write(std::string("/dev/mtd3") + kHostMtdBadBlockSuffix, "0x20000\n");
    devFd fd = devActions().openDevice("/dev/mtd3", O_RDWR);
    ASSERT_TRUE(fd.valid());

    mtdGeometry geometry;
    ASSERT_EQ(devActions().mtdGetInfo(fd.get(), geometry), 0);
    EXPECT_EQ(geometry.size, 4 * block);
    EXPECT_EQ(geometry.eraseSize, block);

    EXPECT_EQ(devActions().mtdIsBadBlock(fd.get(), 0), 0);
    EXPECT_EQ(devActions().mtdIsBadBlock(fd.get(), 2 * block + 100), 1);
    EXPECT_EQ(devActions().mtdIsBadBlock(fd.get(), 4 * block), -1);

    ASSERT_EQ(devActions().mtdErase(fd.get(), block, block), 0);
    std::string flash = m_root.read("/dev/mtd3");
    EXPECT_EQ(flash.substr(0, block), std::string(block, 'A'));
    EXPECT_EQ(flash.substr(block, block), std::string(block, '\xff'));
    EXPECT_EQ(flash.substr(2 * block), std::string(2 * block, 'A'));

    struct {
        uint32_t start, length;
        int err;
    } refused[] = {{1, block, EINVAL}, {0, block / 2, EINVAL}, {3 * block, 2 * block, EINVAL}, {2 * block, block, EIO}};
    for (const auto& r : refused) {
        errno = 0;
        EXPECT_EQ(devActions().mtdErase(fd.get(), r.start, r.length), -1) << r.start << "+" << r.length;
        EXPECT_EQ(errno, r.err);
    }
    EXPECT_EQ(m_root.read("/dev/mtd3").substr(2 * block, block), std::string(block, 'A'));
}

TEST_F(hostActions, DriversAndUnmountStayInTheRoot) {
    m_root.write("/dev/lcd0", "");
    devFd lcd = devActions().openDevice("/dev/lcd0", O_RDWR);
    ASSERT_TRUE(lcd.valid());
    char buffer[64] = "0.0.0.0.0.0.0";
    errno = 0;
    EXPECT_EQ(devActions().lcdIoctl(lcd.get(), 22, buffer), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_FALSE(devActions().openDevice("/dev/keypad0", O_RDWR).valid());

    EXPECT_EQ(devActions().forceUnmount("/mnt/rom"), 0);
    EXPECT_EQ(m_root.read("/tmp/.umount"), "/mnt/rom\n");
}

// A phone program gets each argument as it was given, however it reads to a shell.
TEST_F(hostActions, ProgramArgumentsStayWhole) {
    m_root.write("/phone/scripts/show.sh",
                 "#!/bin/sh\n{ pwd; printf '%s\\n' \"$ZAPR_ROOT\" \"$@\"; } > /tmp/show.out\nexit 3\n");
    ASSERT_EQ(::chmod(m_root.host("/phone/scripts/show.sh").c_str(), 0755), 0);
    EXPECT_EQ(devActions().runProgram({"/phone/scripts/show.sh", "; touch /tmp/x", "$(id)", "a b"},
                                      deviceActions::RUN_WAIT, {"/tmp"}),
              3);
    EXPECT_EQ(m_root.read("/tmp/show.out"), "/\n/\n; touch /tmp/x\n$(id)\na b\n");
    EXPECT_FALSE(m_root.exists("/tmp/x"));
    EXPECT_EQ(devActions().runProgram({"/phone/scripts/missing.sh"}), -1);
}

namespace {

// A name in /tmp that no other test or run uses; the host's file of that name is removed
// when the test ends.
class hostMarker {
public:
    hostMarker() {
        static int s_nNext = 0;
        m_strPath = "/tmp/zapr-view-" + std::to_string(::getpid()) + "-" + std::to_string(++s_nNext);
    }
    ~hostMarker() { ::unlink(m_strPath.c_str()); }
    const std::string& path() const { return m_strPath; }
    bool onHost() const { return ::access(m_strPath.c_str(), F_OK) == 0; }

private:
    std::string m_strPath;
};

int runShellText(const std::string& command) { return devActions().runShell(command.c_str()); }
// A program on outside input that may write the phone's /tmp.
int confined(const std::vector<std::string>& argv) {
    return devActions().runProgram(argv, deviceActions::RUN_WAIT, {"/tmp"});
}

}  // namespace

// A command naming "/tmp/<marker>" acts on the phone root's file, never on the host's.
TEST_F(hostActions, PhonePathsInCommandsAreTheRootsFiles) {
    struct {
        const char* name;
        std::function<int(const std::string&)> touch, remove;
    } ways[] = {
        {"shell", [](const std::string& p) { return runShellText("touch " + p); },
         [](const std::string& p) { return runShellText("rm -f " + p); }},
        {"program", [](const std::string& p) { return confined({"/usr/bin/touch", p}); },
         [](const std::string& p) { return confined({"/bin/rm", "-f", p}); }},
        {"installer tool", [](const std::string& p) { return devActions().runInstallerTool({"/usr/bin/touch", p}); },
         [](const std::string& p) { return devActions().runInstallerTool({"/bin/rm", "-f", p}); }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        hostMarker marker;
        ASSERT_FALSE(marker.onHost());
        EXPECT_EQ(way.touch(marker.path()), 0);
        EXPECT_TRUE(m_root.exists(marker.path()));
        EXPECT_FALSE(marker.onHost());

        // "rm" of the same name leaves the host's file of that name alone.
        ASSERT_EQ(::close(::open(marker.path().c_str(), O_WRONLY | O_CREAT, 0644)), 0);
        EXPECT_EQ(way.remove(marker.path()), 0);
        EXPECT_FALSE(m_root.exists(marker.path()));
        EXPECT_TRUE(marker.onHost());
    }
}

TEST_F(hostActions, ProgramsSeeThePhoneAsTheirRoot) {
    m_root.write("/dev/mtd3", "flash image");
    m_root.write("/config/system/system.ini", "[AutoProvision]\n");
    EXPECT_EQ(runShellText("test \"$ZAPR_ROOT\" = / && test \"$PWD\" = / && test -f /config/system/system.ini"), 0);
    // The phone's device nodes, and the host's everyday ones.
    EXPECT_EQ(runShellText("cat /dev/mtd3 > /tmp/flash && echo gone > /dev/null"), 0);
    EXPECT_EQ(m_root.read("/tmp/flash"), "flash image");
    // The view's own processes alone in its /proc (the shell, and its init), no /sys.
    EXPECT_EQ(runShellText("test ! -e /sys/kernel && test $$ -le 3 && "
                           "for p in /proc/[0-9]*; do test ${p#/proc/} -le 9 || exit 1; done"),
              0);
    // The rest of the host is there to run programs, not to be written.
    const std::string outside = buildPath("view-probe");
    EXPECT_NE(runShellText("touch " + outside + " 2>/dev/null"), 0);
    EXPECT_NE(::access(outside.c_str(), F_OK), 0);
}

TEST_F(hostActions, ExitStatusesAndDetachedChildren) {
    struct {
        std::vector<std::string> argv;
        int status;
    } cases[] = {
        {{"/bin/sh", "-c", "exit 7"}, 7},
        {{"/bin/true"}, 0},
        {{"/bin/sh", "-c", "kill -9 $$"}, -1},   // died by a signal
        {{"/no/such/program"}, -1},               // could not start
        {{"/bin/sh", "-c", "no-such-command 2>/dev/null"}, 127},
    };
    for (const auto& c : cases) EXPECT_EQ(devActions().runProgram(c.argv), c.status) << c.argv.back();
    EXPECT_EQ(runShellText("exit 3"), 3);

    // A detached child is ours to wait for; it ran in the same view.
    int pid = devActions().runProgram({"/bin/sh", "-c", "echo detached > /tmp/detached; exit 5"},
                                      deviceActions::RUN_DETACH, {"/tmp"});
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 5);
    EXPECT_EQ(m_root.read("/tmp/detached"), "detached\n");
    EXPECT_EQ(devActions().runProgram({"/no/such/program"}, deviceActions::RUN_DETACH), -1);
}

// Without the right to make a mount namespace nothing runs, rather than against the host.
TEST_F(hostActions, NoPrivateViewNoProgram) {
    hostMarker marker;
    logSink sink(m_root.host("/dev/log"));
    slogOpen("ZAPR", LOG_MODE_SYSLOG);
    int shell = 0, program = 0;
    bool dropped = false;
    // Capabilities belong to a thread: this one gives up all of its own (root stays root,
    // but may not mount any more), and the children it starts inherit that.
    std::thread([&] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        dropped = ::syscall(SYS_capset, &header, data) == 0;
        if (!dropped) return;
        shell = devActions().runShell(("touch " + marker.path()).c_str());
        program = devActions().runProgram({"/usr/bin/touch", marker.path()});
    }).join();
    slogOpen("ZAPR", 0);
    if (!dropped) GTEST_SKIP() << "capabilities cannot be dropped here";
    EXPECT_EQ(shell, -1);
    EXPECT_EQ(program, -1);
    EXPECT_FALSE(marker.onHost());
    EXPECT_FALSE(m_root.exists(marker.path()));
    EXPECT_TRUE(sink.waitFor("Cannot run /bin/sh (unshare: Operation not permitted)\n")) << sink.all();
    EXPECT_TRUE(sink.waitFor("Cannot run /usr/bin/touch (unshare: Operation not permitted)\n")) << sink.all();
}

// A development run as an ordinary user: a user namespace of its own grants the view.
TEST_F(hostActions, OrdinaryUserGetsTheViewToo) {
    ASSERT_EQ(::chmod(m_root.dir().c_str(), 0777), 0);
    ASSERT_EQ(::chmod(m_root.host("/tmp").c_str(), 01777), 0);
    hostMarker marker;
    int status = -2, confinedStatus = -2;
    bool changed = false;
    // User ids belong to a thread at the kernel: only this one becomes "nobody".
    std::thread([&] {
        changed = ::syscall(SYS_setresuid, 65534, 65534, 65534) == 0;
        // Changing ids hides /proc/self from the new id unless the process stays dumpable,
        // as a process started by that user is.
        ::prctl(PR_SET_DUMPABLE, 1);
        if (changed) status = devActions().runShell(("touch " + marker.path()).c_str());
        // A program on outside input: the invoking user is the program user inside.
        if (changed) confinedStatus = confined({"/bin/sh", "-c", "id -u > /tmp/confined.id"});
    }).join();
    ASSERT_TRUE(changed);
    EXPECT_FALSE(marker.onHost());
    if (status == -1 && !m_root.exists(marker.path())) GTEST_SKIP() << "no user namespaces here: refused";
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(m_root.exists(marker.path()));
    EXPECT_FALSE(marker.onHost());
    EXPECT_EQ(confinedStatus, 0);
    EXPECT_EQ(m_root.read("/tmp/confined.id"), "65534\n");
}

// A program the service runs on outside input: the program user of the settings, no
// capabilities, no new privileges, limits, none of the service's environment, and nothing
// writable but what it was given. The host's factory script keeps root's files, and only
// /config. On both backends.
TEST(ProgramGrant, ProgramsGetLeastPrivilege) {
    testRoot root;
    // The device backend reaches the script through the root's own directory.
    ASSERT_EQ(::chmod(root.dir().c_str(), 0755), 0);
    root.write("/config/system/system.ini", "[AutoProvision]\nnProgramUid = 4242\nnProgramGid = 4343\n");
    const std::string out = root.inCommand("/tmp/");
    const std::string probe =
        "#!/bin/sh\n"
        "{ grep -E '^(Uid|Gid|CapEff|CapBnd|NoNewPrivs):' /proc/self/status; ulimit -n; env | grep ZAPR_PROBE;\n"
        "  touch " + root.inCommand("/config/w") + " 2>/dev/null && echo config-writable;\n"
        "  touch " + root.inCommand("/data/w") + " 2>/dev/null && echo data-writable;\n"
        "} > " + out + "$(basename $0).out\nexit 0\n";
    root.write("/phone/scripts/probe.sh", probe);
    root.write("/phone/scripts/factory.sh", probe);
    for (const char* script : {"/phone/scripts/probe.sh", "/phone/scripts/factory.sh"})
        ASSERT_EQ(::chmod(root.host(script).c_str(), 0755), 0);
    ::setenv("ZAPR_PROBE_SECRET", "1", 1);
    EXPECT_EQ(devActions().runProgram({root.inCommand("/phone/scripts/probe.sh")}, deviceActions::RUN_WAIT,
                                      {root.inCommand("/tmp")}),
              0);
    if (!devActionsAreReal()) {
        EXPECT_EQ(devActions().runProgram({"/phone/scripts/factory.sh"}), 0);
    }
    ::unsetenv("ZAPR_PROBE_SECRET");
    const std::string common = "CapEff:\t0000000000000000\nCapBnd:\t0000000000000000\nNoNewPrivs:\t1\n64\n";
    EXPECT_EQ(root.read("/tmp/probe.sh.out"), "Uid:\t4242\t4242\t4242\t4242\nGid:\t4343\t4343\t4343\t4343\n" + common);
    if (!devActionsAreReal()) {
        EXPECT_EQ(root.read("/tmp/factory.sh.out"),
                  "Uid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\n" + common + "config-writable\n");
    }
    EXPECT_FALSE(root.exists("/data/w"));
}
