// Peak memory of applying one large configuration file: each file is applied by a child
// process of its own with the shipped map, and its peak resident size is read from the
// kernel when it ends. The files stay within the 60 MiB download cap; the goal is a peak
// under 64 MiB for each. A file of unknown keys only is refused (rc 1): nothing to apply.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "autoParser.h"
#include "log.h"
#include "platform/files.h"
#include "platform/root.h"
#include "platform/settings.h"
#include "testRoot.h"
#include "testSeams.h"
#include "zaproTranslator.h"

namespace {

constexpr size_t kMiB = 1024 * 1024;
constexpr long kGoalKiB = 64 * 1024;

// Writes lines produced by next until the file holds size bytes.
bool writeFile(const std::string& hostPath, const std::string& head, size_t size,
               const std::function<std::string(size_t)>& next) {
    FILE* f = std::fopen(hostPath.c_str(), "wb");
    if (!f) return false;
    size_t written = std::fwrite(head.data(), 1, head.size(), f);
    for (size_t i = 0; written < size; ++i) {
        std::string line = next(i);
        written += std::fwrite(line.data(), 1, line.size(), f);
    }
    return std::fclose(f) == 0;
}

// Applies the file in a child; its peak resident size in KiB, -1 when it failed.
long peakOfApply(const std::string& root, int& rc) {
    pid_t pid = ::fork();
    if (pid == 0) {
        setPhoneRoot(root);
        settingsSeamReset();
        if (!zaproTranslator::getInstance()->loadTransData("/phone/resource/zaproTranslator.xml")) ::_exit(2);
        autoParser parser;
        ::_exit(parser.parseAndApply(false) == 0 ? 0 : 1);
    }
    int status = 0;
    rusage usage{};
    if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) return -1;
    rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return usage.ru_maxrss;
}

struct memoryCase {
    const char* name;
    std::string head;
    size_t size;
    std::function<std::string(size_t)> line;
};

}  // namespace

int main() {
    slogOpen("bnch", 0);
    const memoryCase cases[] = {
        {"M7, one key repeated", "#!version:1.0.0.1\n", 55 * 1000 * 1000,
         [](size_t i) { return "account.1.label = Reception desk " + std::to_string(i % 10) + "\n"; }},
        {"M7, unknown keys", "#!version:1.0.0.1\n", 53 * 1000 * 1000,
         [](size_t i) { return "vendor.unknown.key" + std::to_string(i) + " = some value\n"; }},
        {"M1, one section repeated", "", 55 * 1000 * 1000,
         [](size_t i) {
             return "[account]\npath = /config/user/voip/sipAccount0.cfg\nLabel = Reception " + std::to_string(i % 10) +
                    "\nDisplayName = Front desk\n";
         }},
    };
    std::printf("%-28s %10s %12s %6s  (goal: peak < %ld MiB)\n", "file", "size MB", "peak MiB", "rc", kGoalKiB / 1024);
    bool ok = true;
    for (const memoryCase& c : cases) {
        testRoot root;
        root.write("/phone/resource/zaproTranslator.xml", readHostFile(sourcePath("resources/zaproTranslator.xml")));
        root.write("/config/system/system.ini", "[AutoProvision]\n");
        if (!writeFile(root.host(kAutoCfgFile), c.head, c.size, c.line)) {
            std::fprintf(stderr, "cannot write the file of %s\n", c.name);
            return 1;
        }
        int rc = -1;
        long peak = peakOfApply(root.dir(), rc);
        std::printf("%-28s %10.1f %12.1f %6d\n", c.name, static_cast<double>(c.size) / 1e6,
                    static_cast<double>(peak) / 1024.0, rc);
        ok = ok && peak >= 0 && peak < kGoalKiB;
    }
    return ok ? 0 : 1;
}
