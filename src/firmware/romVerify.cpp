/*
 * Decides whether a ROM image may go onto this phone. readVersionFile and hwDeviceId supply what
 * is installed and what the hardware is, romHeadError and blockHeadError check that headers are
 * intact, and romInfoError compares a parsed ROM header with the installed firmware. Each check
 * returns 0 or the error code of the first test that fails.
 */
#include "firmware/romVerify.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "platform/files.h"
#include "platform/root.h"
#include "platform/textUtil.h"

using namespace romLayout;

namespace {

constexpr size_t kLineMax = 1024;
constexpr size_t kVersionWidth = 24;

// The value of attr="..." in a line: up to the next double quote, cut to the field width.
std::string attribute(const char* line, const char* attr, size_t width) {
    const char* at = std::strstr(line, attr);
    if (!at) return "";
    // The attribute names passed in end with their own opening quote, so this finds that quote.
    // Without a closing quote the rest of the line is taken. The cut leaves room for a terminator:
    // a width of 16 keeps 15 characters.
    const char* open = std::strchr(at, '"');
    if (!open) return "";
    const char* close = std::strchr(open + 1, '"');
    size_t length = close ? static_cast<size_t>(close - open - 1) : std::strlen(open + 1);
    return std::string(open + 1, std::min(length, width - 1));
}

}  // namespace

int hwDeviceId() {
    // Read once; a test that switches phone roots reads its own root's file.
    static std::string s_strRoot;
    static int s_nId = -1;
    // The initial -1 forces the first read; after that the id is kept as long as the phone root is
    // the same.
    if (s_nId >= 0 && s_strRoot == phoneRoot()) return s_nId;
    s_strRoot = phoneRoot();
    // Read here, not through the system utilities: a file verify links none of them.
    const std::string word = fsReadFirstWord("/proc/hwversion");
    // Only the part before the first dot counts, so "29.1" gives 29; a word without a dot is taken
    // whole. An empty word gives 0.
    s_nId = std::atoi(word.substr(0, word.find('.')).c_str());
    return s_nId;
}

bool readVersionFile(std::unique_ptr<versionInfo>& out) {
    chFileStdio file("/boot/version.xml", "r");
    if (!file.IsFileOpened()) {
        ZLOG(LOG_LEVEL_ERROR, "open version file failed\n");
        out.reset();
        return false;
    }
    auto info = std::make_unique<versionInfo>();
    char line[kLineMax];
    // Elements are recognised at the very start of a line, one to a line. A line longer than the
    // buffer arrives in pieces, and each piece is tested as a line of its own.
    while (std::fgets(line, sizeof(line), file.Handle())) {
        if (textStartsWith(line, "<rom")) {
            info->name = attribute(line, "name=\"", kNameWidth);
            info->oem = attribute(line, "OEM=\"", kNameWidth);
            info->version = attribute(line, "version=\"", kVersionWidth);
        } else if (textStartsWith(line, "<module")) {
            if (!std::strstr(line, "name=\"")) continue;
            info->modules.push_back({attribute(line, "name=\"", kNameWidth), attribute(line, "version=\"", kVersionWidth)});
        } else if (textStartsWith(line, "</rom>")) {
            // The result is handed over only at the closing tag, so a file that ends early or
            // holds an unknown line leaves the caller's earlier information in place.
            out = std::move(info);
            return true;
        } else {
            ZLOG(LOG_LEVEL_ERROR, "unknown version element\n");
            return false;
        }
    }
    return false;
}

int romHeadError(const unsigned char* head, size_t size) {
    // The CRC runs over size bytes, so head must hold that many. It is tested before the magic, so
    // a file that is no ROM at all usually ends in ROM_ERR_HEAD_CRC.
    if (headerCrc(head, size, kRomCrcAt) != get32(head + kRomCrcAt)) {
        ZLOG(LOG_LEVEL_ERROR, "r_hsize > buf_siz err\n");
        return ROM_ERR_HEAD_CRC;
    }
    if (get32(head + kRomMagicAt) != kRomMagic) {
        ZLOG(LOG_LEVEL_ERROR, "om magic err\n");
        return ROM_ERR_MAGIC;
    }
    return 0;
}

int blockHeadError(const unsigned char* head, const blockHeader& block) {
    // block must have been parsed from this head, and all block.size bytes must be at hand: the
    // size comes from the image itself and is not bounded here.
    if (headerCrc(head, block.size, kBlkCrcAt) != block.crc) return ROM_ERR_BLK_CRC;
    if (block.magic != kBlockMagic) return ROM_ERR_BLK_MAGIC;
    return 0;
}

int romInfoError(const romHeader& header, const versionInfo& installed) {
    std::printf("on_check_devid:%d\n", static_cast<int>(header.deviceId));
    if (static_cast<int>(header.deviceId) != hwDeviceId()) {
        ZLOG(LOG_LEVEL_ERROR, "err for diff dev id:%d\n", static_cast<int>(header.deviceId));
        return ROM_ERR_DEVICE;
    }
    std::printf("on_check_devname:%s\n", header.deviceName.c_str());
    if (header.deviceName != installed.name) {
        ZLOG(LOG_LEVEL_ERROR, "err for dev name:%s\n", header.deviceName.c_str());
        return ROM_ERR_DEVICE;
    }
    // Force lifts both the OEM and the version test, but no flag lifts the device tests above.
    // Flags of 0x20000 lift the version test alone, so the OEM name must still match.
    const bool force = (header.flags & kFlagForce) != 0;
    const bool skipOem = (header.flags & kFlagSkipOem) != 0;
    ZLOG(LOG_LEVEL_WARNING, "force value is %d, skip oem is %d\n", static_cast<int>(header.flags & kFlagForce),
         static_cast<int>(header.flags & kFlagSkipOem));
    if (!force && !skipOem) {
        std::printf("on_check_oemname:%s\n", header.oemName.c_str());
        if (header.oemName != installed.oem) {
            ZLOG(LOG_LEVEL_ERROR, "err for oem name:%s\n", header.oemName.c_str());
            return ROM_ERR_OEM;
        }
    }
    ZLOG(LOG_LEVEL_WARNING, "skip ver value is %d\n", static_cast<int>(header.flags & kFlagSkipVersion));
    if (force || (header.flags & kFlagSkipVersion)) return 0;
    std::printf("on_check_romver:%s\n", header.version.c_str());
    // Only an equal version is refused; an older one passes just like a newer one.
    if (header.version == installed.version) {
        ZLOG(LOG_LEVEL_ERROR, "err for same version:%s\n", header.version.c_str());
        return ROM_ERR_SAME_VERSION;
    }
    return 0;
}
