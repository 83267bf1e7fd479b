// The flash stand-in of the host: a partition is a plain file of the phone root; its bad
// blocks are listed in a file beside it, and erasing writes 0xFF.
#include "platform/actions/host/hostFlash.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/uniqueFd.h"

namespace {

std::string realPathOf(int fd) {
    char link[64];
    std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    char target[4096];
    ssize_t n = ::readlink(link, target, sizeof(target) - 1);
    if (n <= 0) return "";
    return std::string(target, static_cast<size_t>(n));
}

int fail(int err) {
    errno = err;
    return -1;
}

// The bad-block list sits beside the real file behind the fd.
bool isListedBad(int fd, int64_t block) {
    std::string path = realPathOf(fd);
    if (path.empty()) return false;
    // The list is a host path already, so it is opened without mapping again.
    uniqueFile list(std::fopen((path + kHostMtdBadBlockSuffix).c_str(), "r"));
    if (!list) return false;
    char line[64];
    bool bad = false;
    while (!bad && std::fgets(line, sizeof(line), list.get())) {
        char* end = nullptr;
        long long offset = std::strtoll(line, &end, 0);
        if (end != line && offset >= 0 && offset / kHostMtdEraseSize == block) bad = true;
    }
    return bad;
}

}  // namespace

int hostFlashInfo(int fd, mtdGeometry& out) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) return fail(ENOTTY);
    out.type = 3;       // MTD_NORFLASH
    out.flags = 0x400;  // MTD_WRITEABLE
    out.size = static_cast<uint32_t>(st.st_size);
    out.eraseSize = kHostMtdEraseSize;
    out.writeSize = 1;
    return 0;
}

int hostFlashIsBad(int fd, int64_t offset) {
    mtdGeometry geometry;
    if (hostFlashInfo(fd, geometry) != 0) return -1;
    if (offset < 0 || offset >= static_cast<int64_t>(geometry.size)) return fail(EINVAL);
    return isListedBad(fd, offset / kHostMtdEraseSize) ? 1 : 0;
}

int hostFlashErase(int fd, uint32_t start, uint32_t length) {
    mtdGeometry geometry;
    if (hostFlashInfo(fd, geometry) != 0) return -1;
    uint64_t end = static_cast<uint64_t>(start) + length;
    if (start % kHostMtdEraseSize != 0 || length % kHostMtdEraseSize != 0 || end > geometry.size)
        return fail(EINVAL);
    for (uint64_t block = start / kHostMtdEraseSize; block < end / kHostMtdEraseSize; ++block)
        if (isListedBad(fd, static_cast<int64_t>(block))) return fail(EIO);
    std::string ones(kHostMtdEraseSize, '\xff');
    for (uint64_t at = start; at < end; at += kHostMtdEraseSize)
        if (::pwrite(fd, ones.data(), ones.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(ones.size()))
            return fail(EIO);
    return 0;
}

