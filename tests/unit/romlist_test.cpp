// The reader of `zaprrom list` gives the phone's own verdict on what an image holds: each
// image is also streamed through the phone's verifier in a phone root that matches it.
// Sizes read from the image are judged before they size anything, so a header size near
// 4 GiB is refused, never allocated or read (the sanitizers watch the rest).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "firmware/firmwareUpgrade.h"
#include "firmware/romBuilder.h"
#include "romPlans.h"
#include "testRoot.h"

using namespace romLayout;

namespace {

// A tool block of 300 bytes, then a block of 5000 whose type and check the caller picks. The ROM
// header and the first block header take 140 bytes together, so block 1 starts at 140 + 300 = 440,
// the offset the good case expects.
romImagePlan plan(uint32_t secondType = 0, uint8_t secondVerify = 2) {
    return t28Image({romBlock(2, "installer", "1.0", std::string(300, 't')),
                     romPatternBlock(secondType, "kernel", "2.0", 5000, secondVerify)});
}

// Takes the image by value, so the caller's copy stays whole for the next case. The four bytes
// from at must lie inside the image.
std::string with32(std::string image, size_t at, uint32_t value) {
    put32(reinterpret_cast<unsigned char*>(&image[at]), value);
    return image;
}

bool list(const std::string& image, std::string& report) {
    size_t at = 0;
    return listRomImage(
        [&](unsigned char* buffer, size_t size) {
            // The reader keeps its place in at and hands over no more than is left, so a cut image
            // gives a short count and then 0 instead of a read past its end.
            const size_t n = std::min(size, image.size() - at);
            std::memcpy(buffer, image.data() + at, n);
            at += n;
            return n;
        },
        report);
}

// The phone's verdict: 0 when it would install the image.
int phoneVerdict(const testRoot& root, const std::string& image) {
    root.write("/tmp/image.rom", image);
    romFileStream rom("/tmp/image.rom");
    // The steps stop at the first failure. The -1 marks a failure before streaming; like a stream
    // error it is nonzero, so it counts as refused.
    if (!rom.Open() || !rom.loadVersionInfo() || !rom.allocBuffers() || !rom.openRomFile("/tmp/firmware.rom") ||
        !rom.openToolFile("/tmp/firmware.too"))
        return -1;
    const int rc = rom.streamRom();
    rom.closeFiles();
    return rc == 0 ? 0 : rom.lastError();
}

TEST(RomList, GivesThePhonesVerdict) {
    testRoot root;
    root.write("/boot/version.xml", "<rom name=\"T28\" OEM=\"Zapro\" version=\"28.71.0.1\">\n</rom>\n");
    root.write("/proc/hwversion", "28.0.0.4\n");
    const std::string good = romImageBytes(plan());
    // The ROM header's size is also the offset of block 0, so adding a field's offset to it
    // reaches that field in the first block header.
    const size_t block0 = get32(reinterpret_cast<const unsigned char*>(good.data()) + kRomSizeAt);
    std::string flipped = good;
    // Ten bytes from the end lies inside the last block's 5000 data bytes, so the headers still
    // hold and only the data check can fail.
    flipped[flipped.size() - 10] ^= 0x40;
    romImagePlan tiny = plan();
    tiny.blocks.resize(1);
    // With one block of 3 bytes the image is 140 + 3 = 143 bytes: complete, but under the 256 the
    // phone reads first.
    tiny.blocks[0].data = "abc";
    struct listCase {
        const char* what;
        std::string image;
        bool ok;
        const char* shows;
    };
    // Sizes just below 2^32 catch sums that wrap: 0xFFFFFFFD + 3 is 0 in 32 bits. 300 and 64 fall
    // on either side of the accepted range.
    const listCase cases[] = {
        {"good", good, true, "block 1 at 440: type 0 (firmware)"},
        {"ROM header size 0xFFFFFFFF", with32(good, kRomSizeAt, 0xFFFFFFFF), false, "(error 28)"},
        {"ROM header size 0xFFFFFFFD", with32(good, kRomSizeAt, 0xFFFFFFFD), false, "(error 28)"},
        {"ROM header size 300", with32(good, kRomSizeAt, 300), false, "size 300: the phone takes 68 to 256"},
        {"ROM header size 64", with32(good, kRomSizeAt, 64), false, "(error 28)"},
        {"block header size 0xFFFFFFFF", with32(good, block0 + kBlkSizeAt, 0xFFFFFFFF), false, "(error 34)"},
        {"block header size 257", with32(good, block0 + kBlkSizeAt, 257), false, "(error 34)"},
        {"block type 1", romImageBytes(plan(1)), false, "type 1 (invalid)"},
        {"block type 7", romImageBytes(plan(7)), false, "type 7 (invalid)"},
        {"block type 6", romImageBytes(plan(6)), true, "type 6 (firmware)"},
        {"firmware nothing checks", romImageBytes(plan(0, 0)), false, "unverified firmware: refused"},
        {"a data byte changed", flipped, false, "(WRONG)"},
        {"cut inside the data", good.substr(0, good.size() - 1), false, "data: truncated after 4999 bytes"},
        {"cut inside the ROM header", good.substr(0, 40), false, "truncated ROM header"},
        {"shorter than the phone's first read", romImageBytes(tiny), false, "the phone reads 256 first"},
    };
    for (const listCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::string report;
        EXPECT_EQ(list(c.image, report), c.ok);
        EXPECT_NE(report.find(c.shows), std::string::npos) << report;
        EXPECT_EQ(phoneVerdict(root, c.image) == 0, c.ok);
    }
}

TEST(RomDescription, RefusesWhatNoPhoneCanMatch) {
    const std::string name15(15, 'n');
    const std::string name16(16, 'n');
    const std::pair<std::string, const char*> cases[] = {
        {"name " + name15, nullptr},
        {"name " + name16, "line 1: name longer than 15 characters"},
        {"oem " + name16, "line 1: oem longer than 15 characters"},
        {"block type=0 module=" + name15, nullptr},
        {"block type=0 module=" + name16, "line 1: module name longer than 15 characters"},
        {"block type=1 module=k", "line 1: invalid block type 1"},
        {"block type=7 module=k", "line 1: invalid block type 7"},
        {"block type=6 module=k", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        romImagePlan out;
        std::string error;
        const bool ok = parseRomDescription(c.first + "\nblock type=2 module=tool size=4\n", "/", out, error);
        EXPECT_EQ(ok, c.second == nullptr);
        if (c.second) {
            // rfind from position 0 is a prefix test: text after the expected words is allowed.
            EXPECT_EQ(error.rfind(c.second, 0), 0u) << error;
        }
    }
}

}  // namespace
