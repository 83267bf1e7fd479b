#pragma once
// What the host tools share: their usage text and the opening of main.
#include <climits>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "log.h"
#include "platform/root.h"

// The folder of the running tool, where its companions sit; "." when it cannot be told.
inline std::string hostToolDir() {
    char exe[PATH_MAX] = {};
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    const std::string path = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string();
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

struct hostTool {
    const char* name;
    const char* usageText;
    const char* logName;

    int usage(const char* error) const {
        if (error) std::fprintf(stderr, "%s: %s\n", name, error);
        std::fputs(usageText, stderr);
        return 2;
    }

    // Exit code when main is done (no command, help), -1 when the command goes on. Host
    // paths are taken as given; the parser's own log stays quiet, the tool reports for itself.
    int open(int argc, char** argv) const {
        if (argc < 2) return usage(nullptr);
        const std::string command = argv[1];
        if (command == "--help" || command == "-h" || command == "help") {
            std::fputs(usageText, stdout);
            return 0;
        }
        setPhoneRoot("/");
        slogOpen(logName, 0);
        return -1;
    }
};
