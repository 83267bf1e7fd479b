// The DHCP options file the network service leaves in "/tmp": hostile option values
// through the option settings to the URLs a run would try. No crash; each URL is text
// without NULs.
#include <cstddef>
#include <cstdint>
#include <string>

#include "autoLauncher.h"
#include "fuzzEnv.h"
#include "phoneFiles.h"
#include "platform/settings.h"
#include "sysutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = [] {
        fuzzenv::setUp();
        regHandle h = sysRegOpen(kSystemIni, kAutopSection);
        sysRegSetString(h, "listUserOptions", "160");
        sysRegSetString(h, "listSystemOptions", "66,43,150");
        return sysRegFlush(h);
    }();
    (void)ready;
    fuzzenv::writeFile("/tmp/plovant_dhcp_options", std::string(reinterpret_cast<const char*>(data), size));
    for (const std::string& url : autoLauncher::DhcpOptionUrls()) {
        if (url.find('\0') != std::string::npos) __builtin_trap();
        autoLauncher::WorkingUrl(url);
    }
    return 0;
}
