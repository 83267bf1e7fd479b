// A boot environment partition as a broken flash or another writer may leave it, read
// through a flash answered from memory, then changed variable by variable: each change does what
// a list of entries says it does, stays inside the block, and is saved with a valid CRC;
// the block saved last loads back unchanged, bad erase blocks untouched.
//
// Input: options (bit 0-2 the flash, bit 3 a valid CRC is put on the block), the length
// of the changes, the changes ("name=value" sets, "name" deletes, one a line), then the
// block's bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>

#include "firmware/bootEnv.h"
#include "firmware/firmwareUpgrade.h"
#include "fuzzEnv.h"
#include "platform/devactions.h"

namespace {

struct flashKind {
    uint8_t type;        // MTD type code: 3 NOR, 4 NAND, 6 dataflash; others are refused
    uint32_t eraseSize;  // of the geometry
    uint32_t writeSize;
    uint32_t blocks;     // of eraseSize bytes
    uint32_t badMask;    // erase blocks marked bad
    bool nand;
};

const flashKind kFlashes[] = {
    {3, 8192, 1, 2, 0, false},
    {6, 4096, 1, 3, 0, false},
    {4, 16384, 2048, 2, 0, true},
    {4, 16384, 2048, 3, 1, true},
    {4, 2048, 512, 5, 2, true},
    {4, 1024, 1024, 8, 0x21, true},
    {4, 4096, 4096, 2, 3, true},             // no good block
    {1, kHostMtdEraseSize, 1, 0, 0, false},  // refused
};

// The refused type keeps the stand-in's default erase block, larger than its partition.
size_t partitionSize(const flashKind& flash) {
    return flash.type == 1 ? 8192 : static_cast<size_t>(flash.eraseSize) * flash.blocks;
}

// The flash of the current input, answered from memory: the stand-in's description files
// would cost a dozen opens a block. Reads and writes still go to the partition file.
class flashDevice : public fuzzenv::noProgramDevice {
public:
    flashDevice() : noProgramDevice(true) {}
    const flashKind* m_pFlash = &kFlashes[0];

    int mtdGetInfo(int fd, mtdGeometry& out) override {
        if (fd < 0) return fail(EBADF);
        out.type = m_pFlash->type;
        out.flags = 0x400;  // MTD_WRITEABLE
        out.size = static_cast<uint32_t>(partitionSize(*m_pFlash));
        out.eraseSize = m_pFlash->eraseSize;
        out.writeSize = m_pFlash->writeSize;
        return 0;
    }
    int mtdIsBadBlock(int fd, int64_t offset) override {
        if (fd < 0) return fail(EBADF);
        if (offset < 0 || offset >= static_cast<int64_t>(partitionSize(*m_pFlash))) return fail(EINVAL);
        return isBad(offset / m_pFlash->eraseSize) ? 1 : 0;
    }
    int mtdErase(int fd, uint32_t start, uint32_t length) override {
        const uint32_t erase = m_pFlash->eraseSize;
        const uint64_t end = static_cast<uint64_t>(start) + length;
        if (fd < 0) return fail(EBADF);
        if (start % erase != 0 || length % erase != 0 || end > partitionSize(*m_pFlash)) return fail(EINVAL);
        for (uint64_t block = start / erase; block < end / erase; ++block)
            if (isBad(block)) return fail(EIO);
        const std::string ones(length, '\xff');
        return fsWriteAt(fd, start, ones.data(), ones.size()) ? 0 : fail(EIO);
    }

private:
    bool isBad(uint64_t block) const { return block < 32 && (m_pFlash->badMask & (1u << block)); }
    static int fail(int err) {
        errno = err;
        return -1;
    }
};

constexpr size_t kDataSize = kEnvBlockSize - kEnvDataOffset;
constexpr size_t kMaxChanges = 8;

// The entry list as the boot loader walks it.
struct entryList {
    std::vector<std::string> entries;
    size_t used = 0;  // bytes of the entries and their NULs (one more than the block holds when cut)
    bool ended = false;  // an empty entry ends it inside the block
};

entryList entriesOf(const unsigned char* block) {
    entryList out;
    const char* p = reinterpret_cast<const char*>(block + kEnvDataOffset);
    const char* end = reinterpret_cast<const char*>(block + kEnvBlockSize);
    while (p < end && *p != '\0') {
        size_t length = strnlen(p, static_cast<size_t>(end - p));
        out.entries.emplace_back(p, length);
        out.used += length + 1;
        p += std::min(length + 1, static_cast<size_t>(end - p));
    }
    out.ended = p < end;
    return out;
}

bool sameName(const std::string& entry, const std::string& name) {
    return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
}

uint32_t storedCrc(const unsigned char* block) {
    return static_cast<uint32_t>(block[0]) | static_cast<uint32_t>(block[1]) << 8 |
           static_cast<uint32_t>(block[2]) << 16 | static_cast<uint32_t>(block[3]) << 24;
}
uint32_t dataCrc(const unsigned char* block) { return romLayout::crc32(0, block + kEnvDataOffset, kDataSize); }

// The partition holding the block where the boot loader finds it: NOR at the start,
// NAND spread over the good erase blocks.
std::string partitionWith(const flashKind& flash, const unsigned char* block) {
    std::string out(partitionSize(flash), '\xff');
    if (!flash.nand) {
        out.replace(0, kEnvBlockSize, reinterpret_cast<const char*>(block), kEnvBlockSize);
        return out;
    }
    size_t placed = 0;
    for (uint32_t b = 0; b < flash.blocks && placed < kEnvBlockSize; ++b) {
        if (flash.badMask & (1u << b)) continue;
        const size_t n = std::min<size_t>(flash.eraseSize, kEnvBlockSize - placed);
        out.replace(static_cast<size_t>(b) * flash.eraseSize, n, reinterpret_cast<const char*>(block) + placed, n);
        placed += n;
    }
    return out;
}

std::string badBlocksOf(const flashKind& flash, const std::string& partition) {
    std::string out;
    for (uint32_t b = 0; b < flash.blocks; ++b)
        if (flash.badMask & (1u << b)) out += partition.substr(static_cast<size_t>(b) * flash.eraseSize, flash.eraseSize);
    return out;
}

struct change {
    std::string name;
    bool remove;
    std::string value;
};

std::vector<change> changesOf(const std::string& text) {
    std::vector<change> out;
    size_t at = 0;
    while (at < text.size() && out.size() < kMaxChanges) {
        size_t stop = text.find('\n', at);
        if (stop == std::string::npos) stop = text.size();
        std::string line = text.substr(at, stop - at);
        at = stop + 1;
        size_t eq = line.find('=');
        change c{line.substr(0, eq), eq == std::string::npos, eq == std::string::npos ? "" : line.substr(eq + 1)};
        // The callers' names: not empty, and texts without NUL.
        if (c.name.empty() || line.find('\0') != std::string::npos) continue;
        out.push_back(std::move(c));
    }
    return out;
}

// One change on the block, checked against the entry list it should leave.
void applyChange(unsigned char* block, const change& c) {
    entryList before = entriesOf(block);
    std::vector<std::string> expected = before.entries;
    auto match = std::find_if(expected.begin(), expected.end(), [&](const std::string& e) { return sameName(e, c.name); });
    // An entry cut by the block's end gets its NUL when the entries move down.
    size_t used = before.used;
    if (match != expected.end()) {
        used -= match->size() + 1;
        expected.erase(match);
    }
    const bool fits = kDataSize - std::min(used, kDataSize) >= c.name.size() + c.value.size() + 3;
    const int rc = envPut(block, c.name.c_str(), c.remove ? nullptr : c.value.c_str());
    if (!c.remove) {
        if ((rc == 0) != fits) __builtin_trap();
        if (rc == 0) expected.push_back(c.name + "=" + c.value);
    } else if (rc != 0) {
        __builtin_trap();
    }
    entryList after = entriesOf(block);
    if (after.entries != expected) __builtin_trap();
    if (rc == 0 && !c.remove && !after.ended) __builtin_trap();
    if (before.ended && !after.ended) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzenv::setUpFirmware(true);
    static flashDevice device;
    if (size < 2) return 0;
    const flashKind& flash = kFlashes[data[0] & 7];
    device.m_pFlash = &flash;
    const size_t textLength = std::min<size_t>(data[1], size - 2);
    const std::vector<change> changes =
        changesOf(std::string(reinterpret_cast<const char*>(data + 2), textLength));
    alignas(4) unsigned char block[kEnvBlockSize] = {0};
    std::memcpy(block, data + 2 + textLength, std::min(kEnvBlockSize, size - 2 - textLength));
    if (data[0] & 8) {
        const uint32_t crc = dataCrc(block);
        for (int i = 0; i < 4; ++i) block[i] = static_cast<unsigned char>(crc >> (8 * i));
    }
    // With no good erase block, nothing holds the block: it loads empty.
    const bool noGoodBlock = (data[0] & 7) == 6;
    const bool crcValid = dataCrc(block) == storedCrc(block) && !noGoodBlock;

    const std::string partition = partitionWith(flash, block);
    if (!fuzzenv::writeFile("/dev/mtd3", partition))
        __builtin_trap();
    devFd fd = devActions().openDevice(kEnvDevice, O_RDWR);
    if (!fd.valid()) __builtin_trap();

    alignas(4) unsigned char loaded[kEnvBlockSize] = {0};
    const int loadRc = envLoad(fd.get(), loaded);
    const bool supported = (data[0] & 7) != 7;
    if ((loadRc == 0) != supported) __builtin_trap();
    if (loadRc != 0) return 0;
    // A valid block loads as it is; any other loads as an empty environment.
    if (crcValid ? std::memcmp(loaded, block, kEnvBlockSize) != 0
                 : std::count(loaded + kEnvDataOffset, loaded + kEnvBlockSize, 0) != static_cast<long>(kDataSize))
        __builtin_trap();

    for (const change& c : changes) {
        applyChange(loaded, c);
        const int saveRc = envSave(fd.get(), loaded);
        if (noGoodBlock) {
            if (saveRc == 0) __builtin_trap();
            break;
        }
        if (saveRc != 0 || dataCrc(loaded) != storedCrc(loaded)) __builtin_trap();
    }
    // The last block saved loads back unchanged; each earlier one is the last of an input
    // with fewer changes.
    if (!changes.empty() && !noGoodBlock) {
        alignas(4) unsigned char again[kEnvBlockSize] = {0};
        if (envLoad(fd.get(), again) != 0 || std::memcmp(again, loaded, kEnvBlockSize) != 0) __builtin_trap();
    }
    std::string now;
    if (!fsReadFile("/dev/mtd3", now) || now.size() != partition.size() ||
        badBlocksOf(flash, now) != badBlocksOf(flash, partition))
        __builtin_trap();
    return 0;
}
