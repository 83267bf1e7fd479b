#pragma once
// What every harness needs: a private phone root, no real sleeps, no shell.
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <string>
#include <vector>

#include "log.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/pathBeneath.h"
#include "platform/root.h"
#include "platform/uniqueFd.h"
#include "stubDevice.h"

namespace fuzzenv {

class quietClock : public chClock {
public:
    int64_t monotonicMs() override { return m_nNow; }
    time_t wallSeconds() override { return 1700000000 + m_nNow / 1000; }
    void sleepMs(int ms) override { m_nNow += ms > 0 ? ms : 0; }

private:
    int64_t m_nNow = 1000000;
};

// A device that reaches nothing (or, with reachDevice, the host stand-ins in the root) and
// never syncs the host's file systems: a harness's root need not outlive the process.
class quietDevice : public stubDeviceActions {
public:
    explicit quietDevice(bool reachDevice = false) : stubDeviceActions(reachDevice) {}
    void syncFileSystems() override {}
};

// Made once per process; the root is left for inspection.
inline const std::string& setUp() {
    static const std::string root = [] {
        // In memory where the host has it: harnesses that write files every run (the ROM
        // verifier's outputs) would wait for the disk, whose file system flushes a file
        // that was truncated and written again when it is closed.
        char shm[] = "/dev/shm/zaprfuzz.XXXXXX";
        char dir[] = "/tmp/zaprfuzz.XXXXXX";
        struct stat st {};
        const char* madeDir = ::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? mkdtemp(shm) : nullptr;
        if (!madeDir) madeDir = mkdtemp(dir);
        std::string made = madeDir ? madeDir : "/tmp/zaprfuzz";
        setPhoneRoot(made);
        // Nothing of the root has to survive a crash: every sync would only cost time.
        fsSetSyncSkipped(true);
        // Every path beneath the root would open the root again.
        pbKeepRootOpen();
        static quietClock clock;
        setPlatformClock(&clock);
        // Nothing reaches past the process: commands and device requests all fail.
        static quietDevice device(false);
        slogAssignLevel(LOG_MOD_ZAPR, 0);  // console output would dominate the run
        for (const char* sub : {"/config", "/config/system", "/config/user", "/config/data", "/tmp", "/phone"})
            fsMakeDir(sub);
        return std::string(made);
    }();
    return root;
}

// The device of a harness that must never start a program: any attempt stops the run.
// With reachDevice, the flash and device nodes are the host stand-ins inside the root.
class noProgramDevice : public quietDevice {
public:
    explicit noProgramDevice(bool reachDevice = false) : quietDevice(reachDevice) {}
    int runShell(const char*) override { __builtin_trap(); }
    int runProgram(const std::vector<std::string>&, runMode, const std::vector<std::string>&) override {
        __builtin_trap();
    }
    int runInstallerTool(const std::vector<std::string>&, runMode) override { __builtin_trap(); }
};

// Replaces a file of the root in place: no sync, no rename, as a harness writes one every
// run and nothing has to survive a crash. Written over, then cut: a file truncated to
// nothing and written again is flushed on close by ext4, which would slow every run.
inline bool writeFile(const char* path, const std::string& data) {
    uniqueFd fd = fsOpenFd(path, O_WRONLY | O_CREAT, 0644);
    return fd.valid() && fdWriteAll(fd.get(), data.data(), data.size()) &&
           ::ftruncate(fd.get(), static_cast<off_t>(data.size())) == 0;
}

// The firmware code prints its messages to standard output, which would dominate the run.
inline void silenceStdout() {
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
}

// The installed firmware the verifier compares images with: a T28 of OEM Zapro at
// 28.71.0.1 with the boot loader module 1.1 (the unit tests' phone).
inline void installFirmware() {
    fsMakeDir("/boot");
    // "/proc" is the kernel's but for this one file, so its folder is made by host path.
    ::mkdir((phoneRoot() + "/proc").c_str(), 0755);
    writeFile("/boot/version.xml",
                      "<rom name=\"T28\" OEM=\"Zapro\" version=\"28.71.0.1\">\n"
                      "<module name=\"uboot\" version=\"1.1\"/>\n"
                      "</rom>\n");
    writeFile("/proc/hwversion", "28.0.0.4 extra\n");
    silenceStdout();
}

// The phone of the firmware harnesses, made once: the root with the installed firmware,
// and a device that reaches the flash stand-in (with reachDevice) but never runs a program.
inline void setUpFirmware(bool reachDevice) {
    static const bool ready = [reachDevice] {
        setUp();
        installFirmware();
        fsMakeDir("/dev");
        static noProgramDevice device(reachDevice);
        return true;
    }();
    (void)ready;
}

}  // namespace fuzzenv
