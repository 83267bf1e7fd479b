#pragma once
// What every harness needs: a private phone root, no real sleeps, no shell.
#include <cstdlib>
#include <string>

#include "log.h"
#include "platform/clock.h"
#include "platform/devactions.h"
#include "platform/files.h"
#include "platform/root.h"

namespace fuzzenv {

class quietClock : public chClock {
public:
    int64_t monotonicMs() override { return m_nNow; }
    time_t wallSeconds() override { return 1700000000 + m_nNow / 1000; }
    void sleepMs(int ms) override { m_nNow += ms > 0 ? ms : 0; }

private:
    int64_t m_nNow = 1000000;
};

// Nothing reaches past the process: commands and device requests all fail.
class noDevice : public deviceActions {
public:
    void reboot(const char*) override {}
    int killProcess(int, int) override { return -1; }
    int forceUnmount(const char*) override { return -1; }
    devFd openDevice(const char*, int) override { return devFd(); }
    int mtdGetInfo(int, mtdGeometry&) override { return -1; }
    int mtdIsBadBlock(int, int64_t) override { return -1; }
    int mtdErase(int, uint32_t, uint32_t) override { return -1; }
    int lcdIoctl(int, unsigned long, void*) override { return -1; }
    int runShell(const char*) override { return 0; }
};

// Made once per process under $TMPDIR (else /tmp) and left for inspection. Every write is
// synced, so a campaign runs faster with TMPDIR on a memory file system.
inline const std::string& setUp() {
    static const std::string root = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/zaprfuzz.XXXXXX";
        const char* made = mkdtemp(&templ[0]);
        if (!made) made = "/tmp/zaprfuzz";
        setPhoneRoot(made);
        static quietClock clock;
        setPlatformClock(&clock);
        static noDevice device;
        setDevActions(&device);
        slogAssignLevel(LOG_MOD_ZAPR, 0);  // console output would dominate the run
        for (const char* sub : {"/config", "/config/system", "/config/user", "/config/data", "/tmp", "/phone"})
            fsMakeDir(sub);
        return std::string(made);
    }();
    return root;
}

}  // namespace fuzzenv
