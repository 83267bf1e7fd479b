// A boot environment partition as a broken flash or another writer may leave it, read
// through the flash stand-in, then changed variable by variable: each change does what
// a list of entries says it does, stays inside the block, and the block it saves loads
// back unchanged with a valid CRC, bad erase blocks untouched.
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
    const char* description;
    uint32_t eraseSize;
    uint32_t blocks;
    uint32_t badMask;  // erase blocks the description marks bad
    bool nand;
};

const flashKind kFlashes[] = {
    {"type nor\nerasesize 8192\n", 8192, 2, 0, false},
    {"type dataflash\nerasesize 4096\n", 4096, 3, 0, false},
    {"type nand\nerasesize 16384\nwritesize 2048\n", 16384, 2, 0, true},
    {"type nand\nerasesize 16384\nwritesize 2048\nbad 0x0\n", 16384, 3, 1, true},
    {"type nand\nerasesize 2048\nwritesize 512\nbad 0x800\n", 2048, 5, 2, true},
    {"type nand\nerasesize 1024\nwritesize 1024\nbad 0x0\nbad 0x1400\n", 1024, 8, 0x21, true},
    {"type nand\nerasesize 4096\nwritesize 4096\nbad 0x0\nbad 0x1000\n", 4096, 2, 3, true},  // no good block
    {"type 1\n", 4096, 2, 0, false},                                                          // refused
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
    std::string out(static_cast<size_t>(flash.eraseSize) * flash.blocks, '\xff');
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
    if (size < 2) return 0;
    const flashKind& flash = kFlashes[data[0] & 7];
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
    if (!fuzzenv::writeFile("/dev/mtd3.mtd", flash.description) || !fuzzenv::writeFile("/dev/mtd3", partition))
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
        alignas(4) unsigned char again[kEnvBlockSize] = {0};
        if (envLoad(fd.get(), again) != 0 || std::memcmp(again, loaded, kEnvBlockSize) != 0) __builtin_trap();
    }
    std::string now;
    if (!fsReadFile("/dev/mtd3", now) || now.size() != partition.size() ||
        badBlocksOf(flash, now) != badBlocksOf(flash, partition))
        __builtin_trap();
    return 0;
}
