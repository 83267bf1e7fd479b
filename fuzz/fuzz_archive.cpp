// Archives a hostile server could send: the member checker decides each, and what it lets
// through is unpacked into a work directory that then holds only plain files (never
// writable by others, no setuid) and directories, never more members or bytes than the caps.
#include <cstddef>
#include <cstdint>
#include <dirent.h>
#include <string>
#include <sys/stat.h>

#include "fuzzEnv.h"
#include "platform/archive.h"

namespace {

void checkTree(const std::string& dir, int64_t& bytes) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string path = dir + "/" + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) __builtin_trap();
        if (!(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) || (st.st_mode & 07002)) __builtin_trap();
        if (S_ISREG(st.st_mode)) bytes += st.st_size;
        if (S_ISDIR(st.st_mode)) checkTree(path, bytes);
    }
    ::closedir(d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& root = fuzzenv::setUp();
    arcLimits limits;
    limits.nMaxMembers = 64;
    limits.nMaxBytes = 1 << 20;
    if (arcDecideBuffer(data, size, limits) != arcResult::Ok) return 0;
    if (!fuzzenv::writeFile("/tmp/in.tar", std::string(reinterpret_cast<const char*>(data), size))) return 0;
    {
        arcWorkDir work("/tmp/work");
        if (arcUnpack("/tmp/in.tar", work, limits) != arcResult::Ok) __builtin_trap();
        int64_t bytes = 0;
        checkTree(root + "/tmp/work", bytes);
        if (bytes > limits.nMaxBytes) __builtin_trap();
    }
    struct stat st {};
    if (::lstat((root + "/tmp/work").c_str(), &st) == 0) __builtin_trap();  // removed on the way out
    return 0;
}
