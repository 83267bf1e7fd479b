#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// The ROM image: a ROM header, then blocks, each with a header of its own. Every number
// is a big-endian 32-bit value; offsets are from the start of the header concerned.
namespace romLayout {
constexpr uint32_t kRomMagic = 0xAD24EC0B;
constexpr uint32_t kBlockMagic = 0xEB9F56C9;

constexpr uint32_t kFlagForce = 0x1;
constexpr uint32_t kFlagSkipOem = 0x10000;
constexpr uint32_t kFlagSkipVersion = 0x20000;

// ROM header fields.
constexpr size_t kRomMagicAt = 0x00;
constexpr size_t kRomSizeAt = 0x04;
constexpr size_t kRomCrcAt = 0x08;
constexpr size_t kRomFlagsAt = 0x10;
constexpr size_t kRomLengthAt = 0x14;
constexpr size_t kRomDeviceIdAt = 0x20;
constexpr size_t kRomDeviceNameAt = 0x24;
constexpr size_t kRomOemAt = 0x34;
constexpr size_t kRomVersionAt = 0x44;  // NUL-terminated, up to the header's size
constexpr size_t kNameWidth = 16;

// Block header fields.
constexpr size_t kBlkMagicAt = 0x00;
constexpr size_t kBlkSizeAt = 0x04;
constexpr size_t kBlkCrcAt = 0x08;
constexpr size_t kBlkVerifyKindAt = 0x12;
constexpr size_t kBlkVerifyLengthAt = 0x14;
constexpr size_t kBlkTotalAt = 0x18;
constexpr size_t kBlkVerifyValueAt = 0x1C;
constexpr size_t kBlkTypeAt = 0x20;
constexpr size_t kBlkModuleAt = 0x28;
constexpr size_t kBlkModuleVersionAt = 0x38;  // NUL-terminated, up to the header's size

constexpr uint8_t kVerifyCrc = 1;
constexpr uint8_t kVerifySum = 2;
constexpr uint32_t kBlockTool = 2;
// The fixed fields of each header must lie inside it.
constexpr size_t kRomHeaderMin = kRomVersionAt;
constexpr size_t kBlockHeaderMin = kBlkModuleVersionAt;

// CRC-32 of IEEE 802.3, chained: crc32(crc32(0, a), b) is the CRC of a followed by b.
// Both refuse a data address that is not a multiple of 4 (0xFFFFFFFF). In this namespace,
// so that zlib's crc32 of the same name stays apart.
uint32_t crc32(uint32_t seed, const void* data, size_t length);
// seed plus the sum of the bytes, modulo 2^32.
uint32_t sum32(uint32_t seed, const void* data, size_t length);

uint32_t get32(const unsigned char* p);
void put32(unsigned char* p, uint32_t value);
// A NUL-padded or NUL-terminated text of at most width bytes.
std::string text(const unsigned char* p, size_t width);
// CRC-32 of the first size bytes of a header whose CRC field is at crcAt, read as zero.
uint32_t headerCrc(const unsigned char* header, size_t size, size_t crcAt);
bool isFirmwareBlock(uint32_t type);
}  // namespace romLayout

// The ROM header and a block header as read from an image.
struct romHeader {
    uint32_t magic = 0;
    uint32_t size = 0;
    uint32_t crc = 0;
    uint32_t flags = 0;
    uint32_t romLength = 0;
    uint32_t deviceId = 0;
    std::string deviceName;
    std::string oemName;
    std::string version;
};
struct blockHeader {
    uint32_t magic = 0;
    uint32_t size = 0;
    uint32_t crc = 0;
    uint8_t verifyKind = 0;
    uint32_t verifyLength = 0;
    uint32_t total = 0;
    uint32_t verifyValue = 0;
    uint32_t type = 0;
    std::string moduleName;
    std::string moduleVersion;
};
// Reads the fields of a header of which available bytes are at hand; the texts stop at
// the header's size. False when the fixed fields are not all there.
bool parseRomHeader(const unsigned char* data, size_t available, romHeader& out);
bool parseBlockHeader(const unsigned char* data, size_t available, blockHeader& out);
