/*
 * Decodes the big-endian headers of a ROM image and its blocks, and computes the two checksums
 * used with them. The parsers copy fields from fixed offsets and judge none of them: magic, size
 * and CRC reach the caller as found in the data. Both checksums take a seed, so the result of one
 * piece can start the next. Nothing here keeps state between calls.
 */
#include "firmware/romLayout.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <zlib.h>

using namespace romLayout;

namespace {

bool aligned(const void* p) { return reinterpret_cast<uintptr_t>(p) % 4 == 0; }

}  // namespace

namespace romLayout {

// Reads byte by byte, so p needs no alignment. The casts come before the shifts because a byte of
// 0x80 or more, shifted by 24 as an int, would run into the sign bit.
uint32_t get32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           static_cast<uint32_t>(p[3]);
}

void put32(unsigned char* p, uint32_t value) {
    p[0] = static_cast<unsigned char>(value >> 24);
    p[1] = static_cast<unsigned char>(value >> 16);
    p[2] = static_cast<unsigned char>(value >> 8);
    p[3] = static_cast<unsigned char>(value);
}

// A field may fill its whole width without a terminating NUL; strnlen then stops at width.
std::string text(const unsigned char* p, size_t width) {
    const char* s = reinterpret_cast<const char*>(p);
    return std::string(s, strnlen(s, width));
}

// The CRC field counts as four zero bytes, since a header cannot contain its own checksum. With
// size 64 and crcAt 8, the CRC runs over bytes 0-7, four zeros, then bytes 12-63. That last piece
// must start 4-byte aligned too, or crc32 gives up.
uint32_t headerCrc(const unsigned char* header, size_t size, size_t crcAt) {
    static const uint32_t zero = 0;
    if (size < crcAt + 4) return romLayout::crc32(0, header, size);
    uint32_t crc = romLayout::crc32(0, header, crcAt);
    crc = romLayout::crc32(crc, &zero, 4);
    return romLayout::crc32(crc, header + crcAt + 4, size - crcAt - 4);
}

bool isFirmwareBlock(uint32_t type) { return type == 0 || (type >= 3 && type <= 6); }

uint32_t crc32(uint32_t seed, const void* data, size_t length) {
    if (!aligned(data)) {
        std::printf("unalign address for crc32(...),gave up!\n");
        return 0xFFFFFFFF;
    }
    const Bytef* p = static_cast<const Bytef*>(data);
    uLong crc = seed;
    while (length > 0) {
        // zlib takes the length as uInt, which can be narrower than size_t, hence pieces of at
        // most 1 GiB.
        uInt piece = static_cast<uInt>(std::min<size_t>(length, 1u << 30));
        crc = ::crc32(crc, p, piece);
        p += piece;
        length -= piece;
    }
    return static_cast<uint32_t>(crc);
}

uint32_t sum32(uint32_t seed, const void* data, size_t length) {
    if (!aligned(data)) {
        std::printf("unalign address for sum32(...),gave up!\n");
        return 0xFFFFFFFF;
    }
    const unsigned char* p = static_cast<const unsigned char*>(data);
    uint64_t sum = seed;
    // Eight bytes a step: the even and the odd bytes add up in 16-bit lanes, which are
    // folded into the sum before they can overflow (128 steps of at most 2 x 255).
    constexpr uint64_t kLanes = 0x00FF00FF00FF00FFull;
    while (length >= 8) {
        const size_t steps = std::min<size_t>(length / 8, 128);
        uint64_t lanes = 0;
        for (size_t i = 0; i < steps; ++i, p += 8) {
            uint64_t word;
            std::memcpy(&word, p, 8);
            // Bytes 1 to 8 give lanes of 3, 7, 11 and 15, in an order set by the CPU, and fold to
            // 36 either way.
            lanes += (word & kLanes) + ((word >> 8) & kLanes);
        }
        sum += (lanes & 0xFFFF) + ((lanes >> 16) & 0xFFFF) + ((lanes >> 32) & 0xFFFF) + (lanes >> 48);
        length -= steps * 8;
    }
    while (length-- > 0) sum += *p++;
    // The sum wraps modulo 2^32.
    return static_cast<uint32_t>(sum);
}

}  // namespace romLayout

bool parseRomHeader(const unsigned char* data, size_t available, romHeader& out) {
    if (available < kRomHeaderMin) return false;
    out.magic = get32(data + kRomMagicAt);
    out.size = get32(data + kRomSizeAt);
    out.crc = get32(data + kRomCrcAt);
    out.flags = get32(data + kRomFlagsAt);
    out.romLength = get32(data + kRomLengthAt);
    out.deviceId = get32(data + kRomDeviceIdAt);
    out.deviceName = text(data + kRomDeviceNameAt, kNameWidth);
    out.oemName = text(data + kRomOemAt, kNameWidth);
    // The size field is unchecked input, so the bytes at hand cap it: 4096 claimed with 512
    // available ends at 512.
    size_t end = std::min<size_t>(available, out.size);
    out.version = end > kRomVersionAt ? text(data + kRomVersionAt, end - kRomVersionAt) : "";
    return true;
}

bool parseBlockHeader(const unsigned char* data, size_t available, blockHeader& out) {
    if (available < kBlockHeaderMin) return false;
    out.magic = get32(data + kBlkMagicAt);
    out.size = get32(data + kBlkSizeAt);
    out.crc = get32(data + kBlkCrcAt);
    out.verifyKind = data[kBlkVerifyKindAt];
    out.verifyLength = get32(data + kBlkVerifyLengthAt);
    out.total = get32(data + kBlkTotalAt);
    out.verifyValue = get32(data + kBlkVerifyValueAt);
    out.type = get32(data + kBlkTypeAt);
    out.moduleName = text(data + kBlkModuleAt, kNameWidth);
    size_t end = std::min<size_t>(available, out.size);
    // The comparison also keeps the unsigned subtraction from wrapping: a size of 0 gives an empty
    // version.
    out.moduleVersion = end > kBlkModuleVersionAt ? text(data + kBlkModuleVersionAt, end - kBlkModuleVersionAt) : "";
    return true;
}
