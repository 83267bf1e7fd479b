// Fixed layouts that other programs of the phone read byte for byte. These checks run
// when this file compiles: a broken layout fails the build, on the host and on the target.
#include <cstddef>
#include <ctime>
#include <sys/types.h>
#include <type_traits>

#include "firmware/bootEnv.h"
#include "firmware/firmwareUpgrade.h"
#include "zaproInfo.h"
#include "platform/transfer.h"

namespace {

constexpr std::size_t kPtr = sizeof(void*);

// The request record handed to the transfer library: mode, url, user, password and three
// spare pointers, seven 4-byte fields on the phone. On a 64-bit host the int is padded up
// to pointer width, so offsets are checked in pointer units.
static_assert(std::is_standard_layout<httpRequest>::value, "httpRequest is a C record");
static_assert(std::is_trivially_copyable<httpRequest>::value, "httpRequest is a C record");
static_assert(sizeof(httpRequest::mode) == 4, "mode is a 32-bit int");
static_assert(offsetof(httpRequest, mode) == 0, "mode comes first");
static_assert(offsetof(httpRequest, url) == 1 * kPtr, "url follows mode");
static_assert(offsetof(httpRequest, user) == 2 * kPtr, "user follows url");
static_assert(offsetof(httpRequest, password) == 3 * kPtr, "password follows user");
static_assert(offsetof(httpRequest, spare) == 4 * kPtr, "three spare pointers close the record");
static_assert(sizeof(httpRequest::spare) == 3 * kPtr, "three spare pointers");
static_assert(sizeof(httpRequest) == 7 * kPtr, "no tail padding");
#if defined(__SIZEOF_POINTER__) && __SIZEOF_POINTER__ == 4
static_assert(sizeof(httpRequest) == 28, "seven 4-byte fields on the phone");
#endif
static_assert(kHttpUrlBlock == 530 && kHttpCredBlock == 128, "block sizes the library expects");

// The failure record the transfer library fills: a 32-bit code and a 256-character text.
static_assert(std::is_standard_layout<transferResult>::value, "transferResult is a C record");
static_assert(sizeof(transferResult::code) == 4, "code is a 32-bit int");
static_assert(offsetof(transferResult, code) == 0, "code comes first");
static_assert(offsetof(transferResult, message) == 4, "message follows code");
static_assert(sizeof(transferResult::message) == 256, "256-character message");
static_assert(sizeof(transferResult) == 260, "260 bytes on every target");

// The record another application sends with message 0xb0001. Only chars, so it has no
// alignment demand and can be read straight out of a message payload.
static_assert(std::is_standard_layout<ZaproInfo>::value, "ZaproInfo is a C record");
static_assert(alignof(ZaproInfo) == 1, "readable at any payload offset");
static_assert(offsetof(ZaproInfo, user) == 0 && sizeof(ZaproInfo::user) == 100, "user");
static_assert(offsetof(ZaproInfo, password) == 100 && sizeof(ZaproInfo::password) == 100, "password");
static_assert(offsetof(ZaproInfo, url) == 200 && sizeof(ZaproInfo::url) == 356, "url");
static_assert(offsetof(ZaproInfo, comAesKey) == 556 && sizeof(ZaproInfo::comAesKey) == 32, "common key");
static_assert(offsetof(ZaproInfo, macAesKey) == 588 && sizeof(ZaproInfo::macAesKey) == 32, "MAC key");
static_assert(sizeof(ZaproInfo) == 620, "620 bytes on every target");

// The 32-bit target is built with 64-bit file offsets and time (the toolchain file): without
// them readdir fails on 64-bit directory cookies, large files break and dates end in 2038.
static_assert(sizeof(off_t) == 8, "64-bit file offsets on every target");
static_assert(sizeof(time_t) == 8, "64-bit time on every target");

// ROM image header and block header: big-endian fields read by offset, the version texts
// from 0x44 and 0x38 to the header's size. Boot environment: 4096 bytes, a 4-byte CRC-32
// in host order, then 4092 bytes of entries.
static_assert(romLayout::kRomSizeAt == 0x04 && romLayout::kRomCrcAt == 0x08 && romLayout::kRomFlagsAt == 0x10 &&
                  romLayout::kRomLengthAt == 0x14 && romLayout::kRomDeviceIdAt == 0x20 &&
                  romLayout::kRomDeviceNameAt == 0x24 && romLayout::kRomOemAt == 0x34 && romLayout::kRomVersionAt == 0x44,
              "ROM header fields");
static_assert(romLayout::kBlkSizeAt == 0x04 && romLayout::kBlkCrcAt == 0x08 && romLayout::kBlkVerifyKindAt == 0x12 &&
                  romLayout::kBlkVerifyLengthAt == 0x14 && romLayout::kBlkTotalAt == 0x18 &&
                  romLayout::kBlkVerifyValueAt == 0x1C && romLayout::kBlkTypeAt == 0x20 &&
                  romLayout::kBlkModuleAt == 0x28 && romLayout::kBlkModuleVersionAt == 0x38,
              "block header fields");
static_assert(romLayout::kRomMagic == 0xAD24EC0B && romLayout::kBlockMagic == 0xEB9F56C9, "magics");
static_assert(kEnvBlockSize == 4096 && kEnvDataOffset == 4, "boot environment block");

}  // namespace
