// The actions on the real device; linked only into the device build.
#include "platform/devactions.h"
#include "platform/files.h"
#include "platform/actions/backend.h"

#include "platform/root.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <linux/reboot.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

class realDeviceActions : public deviceActions {
public:
    // The system call restarts at once and does not flush file data itself, so whatever must
    // survive has to be synced before this is called.
    void reboot(const char*) override {
        ::syscall(SYS_reboot, LINUX_REBOOT_MAGIC1, LINUX_REBOOT_MAGIC2, LINUX_REBOOT_CMD_RESTART, nullptr);
    }

    int killProcess(int pid, int sig) override {
        // 0 and negative pids address whole process groups or every process.
        if (pid <= 0) {
            errno = EINVAL;
            return -1;
        }
        return ::kill(pid, sig);
    }

    int forceUnmount(const char* path) override {
        if (!path) {
            errno = EINVAL;
            return -1;
        }
        // MNT_FORCE can abort requests still pending on file systems that support it, so unwritten
        // data may be lost; a busy mount can still fail.
        return ::umount2(phonePath(path).c_str(), MNT_FORCE);
    }

    devFd openDevice(const char* path, int flags) override {
        return fsOpenFd(path, flags);
    }

    // On failure out keeps what the caller had in it; it is filled only after the ioctl succeeds.
    int mtdGetInfo(int fd, mtdGeometry& out) override {
        mtd_info_user info {};
        if (::ioctl(fd, MEMGETINFO, &info) != 0) return -1;
        out.type = info.type;
        out.flags = info.flags;
        out.size = info.size;
        out.eraseSize = info.erasesize;
        out.writeSize = info.writesize;
        return 0;
    }

    // Gives 1 for a bad block, 0 for a good one and -1 when the query itself fails, so a caller
    // must not read every nonzero result as bad.
    int mtdIsBadBlock(int fd, int64_t offset) override {
        loff_t at = static_cast<loff_t>(offset);
        int rc = ::ioctl(fd, MEMGETBADBLOCK, &at);
        if (rc < 0) return -1;
        return rc > 0 ? 1 : 0;
    }

    // Both values are bytes and must be multiples of the erase size: with 131072-byte blocks,
    // start 262144 and length 131072 erase the third block alone.
    int mtdErase(int fd, uint32_t start, uint32_t length) override {
        erase_info_user erase {};
        erase.start = start;
        erase.length = length;
        return ::ioctl(fd, MEMERASE, &erase) == 0 ? 0 : -1;
    }

    int lcdIoctl(int fd, unsigned long request, void* arg) override {
        return ::ioctl(fd, request, arg) == 0 ? 0 : -1;
    }
};

}  // namespace

deviceActions& builtinDevActions() {
    static realDeviceActions actions;
    return actions;
}

bool devActionsAreReal() { return true; }

// A device never lets a file vouch for its clock, nor name its MAC address.
int actionsClockTrustOverride() { return -1; }
bool actionsMacOverride(std::string&) { return false; }
