#pragma once
// What every harness needs: a private phone root, no real sleeps, no shell.
#include <cstdlib>
#include <string>

#include "log.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/root.h"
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

// Made once per process; the root lives under /tmp and is left for inspection.
inline const std::string& setUp() {
    static const std::string root = [] {
        char dir[] = "/tmp/zaprfuzz.XXXXXX";
        std::string made = mkdtemp(dir) ? dir : "/tmp/zaprfuzz";
        setPhoneRoot(made);
        static quietClock clock;
        setPlatformClock(&clock);
        // Nothing reaches past the process: commands and device requests all fail.
        static stubDeviceActions device(false);
        slogAssignLevel(LOG_MOD_ZAPR, 0);  // console output would dominate the run
        for (const char* sub : {"/config", "/config/system", "/config/user", "/config/data", "/tmp", "/phone"})
            fsMakeDir(sub);
        return made;
    }();
    return root;
}

}  // namespace fuzzenv
