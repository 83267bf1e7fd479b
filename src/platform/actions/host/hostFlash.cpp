// The flash stand-in of the host: a partition is a plain file of the phone root. A
// description beside it ("<file>.mtd") gives the flash type, the erase and page sizes
// and the bad blocks; a bad-block list ("<file>.badblocks") may add more. Erasing
// writes 0xFF, as the chip does, through the file layer like every other write.
#include "platform/actions/host/hostFlash.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/files.h"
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

// What the description file says of a partition.
struct flashDescription {
    uint8_t type = 3;  // MTD_NORFLASH
    uint32_t eraseSize = kHostMtdEraseSize;
    uint32_t writeSize = 1;
    std::vector<long long> bad;  // byte offsets inside bad erase blocks
};

uint8_t typeCode(const char* word) {
    if (std::strcmp(word, "nor") == 0) return 3;
    if (std::strcmp(word, "nand") == 0) return 4;
    if (std::strcmp(word, "dataflash") == 0) return 6;
    return static_cast<uint8_t>(std::strtoul(word, nullptr, 0));
}

// Offsets, one per line, of a bad-block list.
void readBadList(const std::string& path, std::vector<long long>& bad) {
    uniqueFile list(std::fopen(path.c_str(), "r"));
    if (!list) return;
    char line[64];
    while (std::fgets(line, sizeof(line), list.get())) {
        char* end = nullptr;
        long long offset = std::strtoll(line, &end, 0);
        if (end != line && offset >= 0) bad.push_back(offset);
    }
}

// The description and the list are host paths already, so they are opened without mapping.
flashDescription describe(int fd) {
    flashDescription out;
    std::string path = realPathOf(fd);
    if (path.empty()) return out;
    readBadList(path + kHostMtdBadBlockSuffix, out.bad);
    uniqueFile description(std::fopen((path + kHostMtdDescriptionSuffix).c_str(), "r"));
    if (!description) return out;
    char line[128];
    while (std::fgets(line, sizeof(line), description.get())) {
        char key[32] = {0};
        char value[64] = {0};
        if (std::sscanf(line, "%31s %63s", key, value) != 2 || key[0] == '#') continue;
        const unsigned long number = std::strtoul(value, nullptr, 0);
        if (std::strcmp(key, "type") == 0) out.type = typeCode(value);
        else if (std::strcmp(key, "erasesize") == 0 && number > 0) out.eraseSize = static_cast<uint32_t>(number);
        else if (std::strcmp(key, "writesize") == 0 && number > 0) out.writeSize = static_cast<uint32_t>(number);
        else if (std::strcmp(key, "bad") == 0) out.bad.push_back(std::strtoll(value, nullptr, 0));
    }
    return out;
}

bool isListedBad(const flashDescription& flash, int64_t block) {
    for (long long offset : flash.bad)
        if (offset / flash.eraseSize == block) return true;
    return false;
}

}  // namespace

int hostFlashInfo(int fd, mtdGeometry& out) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) return fail(ENOTTY);
    flashDescription flash = describe(fd);
    out.type = flash.type;
    out.flags = 0x400;  // MTD_WRITEABLE
    out.size = static_cast<uint32_t>(st.st_size);
    out.eraseSize = flash.eraseSize;
    out.writeSize = flash.writeSize;
    return 0;
}

int hostFlashIsBad(int fd, int64_t offset) {
    mtdGeometry geometry;
    if (hostFlashInfo(fd, geometry) != 0) return -1;
    if (offset < 0 || offset >= static_cast<int64_t>(geometry.size)) return fail(EINVAL);
    return isListedBad(describe(fd), offset / geometry.eraseSize) ? 1 : 0;
}

int hostFlashErase(int fd, uint32_t start, uint32_t length) {
    mtdGeometry geometry;
    if (hostFlashInfo(fd, geometry) != 0) return -1;
    const uint32_t erase = geometry.eraseSize;
    uint64_t end = static_cast<uint64_t>(start) + length;
    if (start % erase != 0 || length % erase != 0 || end > geometry.size) return fail(EINVAL);
    flashDescription flash = describe(fd);
    for (uint64_t block = start / erase; block < end / erase; ++block)
        if (isListedBad(flash, static_cast<int64_t>(block))) return fail(EIO);
    std::string ones(erase, '\xff');
    for (uint64_t at = start; at < end; at += erase)
        if (!fsWriteAt(fd, static_cast<int64_t>(at), ones.data(), ones.size())) return fail(EIO);
    return 0;
}
