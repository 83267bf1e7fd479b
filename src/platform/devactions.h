#pragma once
#include "platform/uniqueFd.h"
#include <cstdint>
#include <string>
#include <vector>

// Every action that reaches past the service into the device: rebooting, signalling and
// unmounting, the flash and the LCD/keypad drivers. The device build links the real
// actions (src/platform/actions/real, ZAPR_DEVICE_ACTIONS=ON); every other build links the
// host stand-in (src/platform/actions/host), which acts only inside the phone root, so
// nothing a test does can reach the host: a reboot is recorded in "/tmp/.reboot" and ends
// the process, kill only reaches our own descendants, unmount is recorded, the flash is a
// plain file of the phone root, programs see the phone root's files under the phone's paths.

// A device node that closes itself.
using devFd = uniqueFd;

// What MEMGETINFO reports of a flash partition.
struct mtdGeometry {
    uint8_t type = 0;
    uint32_t flags = 0;
    uint32_t size = 0;       // bytes
    uint32_t eraseSize = 0;  // bytes of one erase block
    uint32_t writeSize = 0;
};

class deviceActions {
public:
    virtual ~deviceActions() = default;

    // Restarts the device (reboot(2) with LINUX_REBOOT_CMD_RESTART); returns only on failure.
    virtual void reboot(const char* reason) = 0;
    // 0, or -1 with errno (EPERM when the pid is out of our reach).
    virtual int killProcess(int pid, int sig) = 0;
    virtual int forceUnmount(const char* path) = 0;
    // Flushes the file systems to disk (sync(2)); the host stand-in flushes only the file
    // system that holds the phone root.
    virtual void syncFileSystems();

    // Opens a device node by phone path ("/dev/mtd3", "/dev/lcd0", "/dev/keypad0").
    virtual devFd openDevice(const char* path, int flags) = 0;
    // The flash ioctls on an fd from openDevice; 0 or -1 with errno.
    virtual int mtdGetInfo(int fd, mtdGeometry& out) = 0;
    // 1 when the erase block at offset is bad, 0 when good, -1 with errno.
    virtual int mtdIsBadBlock(int fd, int64_t offset) = 0;
    virtual int mtdErase(int fd, uint32_t start, uint32_t length) = 0;
    // An LCD/keypad driver request; 0 or -1 with errno (ENOTTY when the driver lacks it).
    virtual int lcdIoctl(int fd, unsigned long request, void* arg) = 0;
    // A fixed command line of the phone through the system shell; its exit status, -1 when
    // it could not run. Only for the phone's own text: nothing from outside in it.
    virtual int runShell(const char* command);

    // Runs a program from an argument vector, never through a shell, so text that came
    // from outside stays one argument. argv[0] is the program's phone path. RUN_WAIT gives
    // the exit status (-1 when it could not start or died by a signal); RUN_DETACH gives
    // the child's pid (-1 when it could not start) and leaves it running; the caller
    // reaps it.
    // The program reads outside input, so it gets least privilege: the program user
    // ([AutoProvision] nProgramUid/nProgramGid, default 65534), no capabilities, no new
    // privileges, limits on CPU time, file size, address space and open files, PATH as its
    // whole environment, and nothing writable but the `writable` directories (phone paths).
    // The phone's factory script keeps root's files (it rewrites /config) but nothing more.
    // The host stand-in runs it in a private view of the machine in which the phone's
    // directories (/tmp, /config, /phone, ...) and /dev are the phone root's (nosuid,
    // nodev), the rest of the host is read-only, /proc is the view's own (a PID namespace
    // of its own) and /sys is absent, with "/" as the working directory and ZAPR_ROOT;
    // where that view cannot be made, nothing runs (-1).
    enum runMode { RUN_WAIT = 0, RUN_DETACH = 1 };
    virtual int runProgram(const std::vector<std::string>& argv, runMode mode = RUN_WAIT,
                           const std::vector<std::string>& writable = {});
    // The installer tool of a verified ROM image: it keeps root on the device (installing
    // firmware is its job). The host stand-in runs it as root of the same view, without
    // capabilities, so it reaches nothing but the phone root.
    virtual int runInstallerTool(const std::vector<std::string>& argv, runMode mode = RUN_WAIT);
};

// While one lives on this thread, a RUN_WAIT program may run at most timeoutMs on the
// platform clock (-1: no limit); one that outlives it is killed and gives -1.
class programWaitLimit {
public:
    explicit programWaitLimit(int timeoutMs);
    ~programWaitLimit();
    programWaitLimit(const programWaitLimit&) = delete;
    programWaitLimit& operator=(const programWaitLimit&) = delete;

private:
    int m_nSaved;
};

// The process's device actions.
deviceActions& devActions();
// Tests install their own; nullptr restores the built-in one.
void setDevActions(deviceActions* actions);

// Defined once: in the host stand-in or in the device implementation.
deviceActions& builtinDevActions();
// True when builtinDevActions acts on the real device (tests that would reboot skip then).
bool devActionsAreReal();

// The flash stand-in: default erase size (a NOR partition), the file beside the data
// file that lists bad blocks (one byte offset per line, decimal or 0x hex), and the
// description beside it, lines of "type nor|nand|dataflash", "erasesize N",
// "writesize N" and "bad OFFSET".
constexpr uint32_t kHostMtdEraseSize = 64 * 1024;
constexpr const char* kHostMtdBadBlockSuffix = ".badblocks";
constexpr const char* kHostMtdDescriptionSuffix = ".mtd";
