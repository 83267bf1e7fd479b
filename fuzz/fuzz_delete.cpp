// Resource delete commands from a configuration file against a download directory:
// whatever the command, nothing outside the directory goes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "binParser.h"
#include "fuzzEnv.h"

namespace {
std::string parentOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

bool climbs(const std::string& name) {
    return name == ".." || name.rfind("../", 0) == 0 || name.find("/../") != std::string::npos ||
           (name.size() >= 3 && name.compare(name.size() - 3, 3, "/..") == 0);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzenv::setUp();
    const std::string command(reinterpret_cast<const char*>(data), size);
    binDeleteCommand parsed = parseDeleteCommand(command);
    if (parsed.m_eKind == binDeleteCommand::ONE_FILE) {
        const std::string& name = parsed.m_strName;
        if (name.empty() || name.size() > 99 || name[0] == '/' || climbs(name) ||
            name.find_first_of(" \t\r\n\v\f") != std::string::npos)
            __builtin_trap();
    } else if (!parsed.m_strName.empty()) {
        __builtin_trap();
    }
    // Written in place, their folders made only where a command took them.
    for (const char* path : {"/config/del/a", "/config/del/a.MD5", "/config/del/sub/b", "/config/keep/k",
                             "/config/delx/k"})
        if (!fuzzenv::writeFile(path, "x") && !(fsMakeDirs(parentOf(path).c_str()) && fuzzenv::writeFile(path, "x")))
            __builtin_trap();
    autoBinParser().Delete("/config/del/", command);
    if (!pathFileExist("/config/keep/k") || !pathFileExist("/config/delx/k")) __builtin_trap();
    return 0;
}
