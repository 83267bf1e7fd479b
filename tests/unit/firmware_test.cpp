// The ROM image verifier: crafted images through streamRom and checkRomHead, with the
// ROM and tool files it writes checked byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "firmware/firmwareUpgrade.h"
#include "firmware/romBuilder.h"
#include "romPlans.h"
#include "log.h"
#include "loggedRootTest.h"
#include "testRoot.h"

using namespace romLayout;

namespace {

// Byte i is (i * 131 + seed * 17) mod 256, so seed 1 starts 17, 148, 23. Because 131 is odd, any
// 256 consecutive bytes hold each value once, which makes a lost, repeated or shifted piece
// visible in a comparison. Two seeds less than 256 apart differ at each position, as 2 and 7 do by
// 85.
std::string pattern(size_t n, unsigned seed = 1) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + seed * 17) & 0xff);
    return out;
}

// Tool, kernel (byte sum) and root file system, on a T28 of OEM Zapro.
romImagePlan basePlan() {
    // The order matters: the tests address blocks by position, 0 for the tool, 1 for the kernel
    // and 2 for the root file system. The trailing 2 on the kernel is its verify kind, the byte
    // sum, so one plan covers both kinds of data check.
    return t28Image({romBlock(2, "installer", "1.0", "#!/bin/sh\nexit 0\n"), romBlock(0, "kernel", "2.0", pattern(3000), 2),
                     romBlock(5, "rootfs", "3.1", pattern(5000, 2))});
}

const char kVersionXml[] =
    "<rom name=\"T28\" OEM=\"Zapro\" version=\"28.71.0.1\">\n"
    "<module name=\"uboot\" version=\"1.1\"/>\n"
    "</rom>\n";

// A stream of bytes in memory, handed out at most maxRead bytes per Read.
class memoryRom : public FirmwareUpgrade {
public:
    // A maxRead of 0 means no limit, so a Read is then bounded by the request and by what is left.
    // The -1 values leave the buffer capacities to the base class; the refusal of a 300-byte ROM
    // header names a header buffer of 256 bytes.
    explicit memoryRom(std::string bytes, size_t maxRead = 0, int dataCapacity = -1, bool toolOnly = true)
        : FirmwareUpgrade(-1, dataCapacity, toolOnly), m_strBytes(std::move(bytes)), m_nMaxRead(maxRead) {}
    bool Open() override { return true; }
    // Returns 0 once all bytes are handed out, which is how a truncated image shows itself to the
    // base class. The size must not be negative, since the cast to size_t would turn it into a
    // huge bound.
    int Read(char* buffer, int size) override {
        size_t n = std::min(static_cast<size_t>(size), m_strBytes.size() - m_nAt);
        if (m_nMaxRead) n = std::min(n, m_nMaxRead);
        std::memcpy(buffer, m_strBytes.data() + m_nAt, n);
        m_nAt += n;
        return static_cast<int>(n);
    }

private:
    std::string m_strBytes;
    size_t m_nMaxRead;
    size_t m_nAt = 0;
};

// Offsets of the image's parts.
uint32_t romHeaderSize(const std::string& image) { return get32(reinterpret_cast<const unsigned char*>(image.data()) + 4); }
// Walks from the end of the ROM header and adds each block's total, which counts its header and
// its data. An index equal to the number of blocks gives the end of the image. The walk trusts the
// totals stored in the image, so take offsets before a test changes one of them.
size_t blockAt(const std::string& image, int index) {
    size_t at = romHeaderSize(image);
    for (int i = 0; i < index; ++i) at += get32(reinterpret_cast<const unsigned char*>(image.data()) + at + kBlkTotalAt);
    return at;
}
uint32_t field(const std::string& image, size_t at) { return get32(reinterpret_cast<const unsigned char*>(image.data()) + at); }
void setField(std::string& image, size_t at, uint32_t value) { put32(reinterpret_cast<unsigned char*>(&image[at]), value); }
// Recomputes the CRC of the header at 'at' whose size field is at +4.
void reseal(std::string& image, size_t at) {
    // The size comes from the header itself, so a changed size field decides how many bytes are
    // summed. The copy into 32-bit words gives an aligned address, which the checksums insist on,
    // while a block header can start at any offset. size / 4 + 1 words always suffice: 300 bytes
    // get 76 words, or 304 bytes.
    uint32_t size = field(image, at + 4);
    std::vector<uint32_t> words(size / 4 + 1);
    std::memcpy(words.data(), image.data() + at, size);
    setField(image, at + 8, headerCrc(reinterpret_cast<unsigned char*>(words.data()), size, 8));
}
// Gives the block with its header, the form in which blocks are kept in the ROM file; the tool
// file holds the bare data.
std::string slice(const std::string& image, int block) {
    size_t at = blockAt(image, block);
    return image.substr(at, field(image, at + kBlkTotalAt));
}

class firmwareVerifier : public loggedRootTest {
protected:
    // Sets up the device the images are judged against: its installed version and its hardware
    // version. The empty file puts /tmp into the test root, where the output files are opened.
    firmwareVerifier() {
        root.write("/boot/version.xml", kVersionXml);
        root.write("/proc/hwversion", "28.0.0.4 extra\n");
        root.write("/tmp/.keep", "");
    }

    // Streams the image as the installer does; the rc of streamRom.
    int stream(FirmwareUpgrade& rom) {
        // The version info, the buffers and both output files must be ready before streamRom runs.
        // 99 is a result no test expects, so a failed setup can't pass for a refusal such as -14
        // or -5. Open is not called here: a stream that needs it must already be open.
        if (!rom.loadVersionInfo() || !rom.allocBuffers() || !rom.openRomFile("/tmp/firmware.rom") ||
            !rom.openToolFile("/tmp/firmware.too"))
            return 99;
        int rc = rom.streamRom();
        // The files are closed before a test reads them back, and the log is drained before a test
        // searches it. Both happen after a failed stream too, because the refusal tests inspect
        // the same files and log.
        rom.closeFiles();
        sink.drain(10);
        return rc;
    }
    std::string romFile() { return root.read("/tmp/firmware.rom"); }
    std::string toolFile() { return root.read("/tmp/firmware.too"); }
};

}  // namespace

TEST(romChecksums, Crc32AndSum32) {
    alignas(4) const char check[] = "123456789";
    // 0xCBF43926 is the well-known check value of the standard CRC-32 for these nine digits, so
    // this pins the polynomial, the bit order and the final inversion at once.
    EXPECT_EQ(romLayout::crc32(0, check, 9), 0xCBF43926u);
    // Chained: two pieces give the CRC of the whole.
    alignas(4) char second[8];
    std::memcpy(second, check + 4, 5);
    EXPECT_EQ(romLayout::crc32(romLayout::crc32(0, check, 4), second, 5), 0xCBF43926u);
    alignas(4) const unsigned char bytes[] = {1, 2, 3};
    EXPECT_EQ(romLayout::sum32(0, bytes, 3), 6u);
    // The sum wraps modulo 2^32: 0xFFFFFFFF + 6 gives 5.
    EXPECT_EQ(romLayout::sum32(0xFFFFFFFF, bytes, 3), 5u);
    // A long run of high bytes, summed eight at a time, equals the plain sum.
    std::vector<uint32_t> words(10001, 0xFEFFFDFCu);
    // The bytes are all 0xFC or higher, so narrow partial sums would overflow soon if they were
    // not folded in time. 40003 is 5000 groups of eight plus 3 bytes, which also covers the tail,
    // and the start value 7 must be carried into the result.
    uint32_t plain = 7;
    for (size_t i = 0; i < 40003; ++i) plain += reinterpret_cast<const unsigned char*>(words.data())[i];
    EXPECT_EQ(romLayout::sum32(7, words.data(), 40003), plain);
    // An address that is not a multiple of 4 is refused.
    EXPECT_EQ(romLayout::crc32(0, check + 1, 4), 0xFFFFFFFFu);
    // The refusal value is also a possible checksum, so a caller can't tell the two apart by the
    // result and has to pass an aligned address.
    EXPECT_EQ(romLayout::sum32(0, check + 2, 4), 0xFFFFFFFFu);
}

TEST_F(firmwareVerifier, WholeImageWritesHeaderAndFirmwareBlocksAndTheTool) {
    const std::string image = romImageBytes(basePlan());
    // Delivered whole, a byte at a time, and in odd pieces: the files are the same.
    for (size_t maxRead : {size_t{0}, size_t{1}, size_t{7}}) {
        memoryRom rom(image, maxRead);
        ASSERT_EQ(stream(rom), 0) << maxRead << sink.all();
        // The tool block is not counted: of the three blocks only the kernel and the root file
        // system are firmware to install.
        EXPECT_EQ(rom.blockCount(), 2);
        EXPECT_EQ(romFile(), image.substr(0, romHeaderSize(image)) + slice(image, 1) + slice(image, 2)) << maxRead;
        EXPECT_EQ(toolFile(), "#!/bin/sh\nexit 0\n");
    }
    EXPECT_TRUE(logged("Down ROM data\n"));
}

TEST_F(firmwareVerifier, TwoSmallBlocksInsideOneHeaderRead) {
    romImagePlan plan = basePlan();
    plan.blocks = {romBlock(2, "installer", "1.0", "tool"), romBlock(3, "dsp", "1", "abc"), romBlock(4, "logo", "1", pattern(4000))};
    const std::string image = romImageBytes(plan);
    // This guards the premise of the test. If the headers grew so that block 2 started at 256 or
    // later, the stream would still succeed but no longer take two whole blocks out of its first
    // read.
    ASSERT_LT(blockAt(image, 2), 256u);  // the first two blocks and a piece of the third arrive with the header
    memoryRom rom(image);
    ASSERT_EQ(stream(rom), 0) << sink.all();
    EXPECT_EQ(rom.blockCount(), 2);
    EXPECT_EQ(romFile(), image.substr(0, romHeaderSize(image)) + slice(image, 1) + slice(image, 2));
    EXPECT_EQ(toolFile(), "tool");
}

TEST_F(firmwareVerifier, BlocksLargerThanTheDataBufferFlowThroughInPieces) {
    romImagePlan plan = basePlan();
    plan.blocks[2].data = pattern(10000, 3);
    const std::string image = romImageBytes(plan);
    // With a data buffer of 1024 bytes the 10000-byte root file system takes about ten pieces and
    // the 3000-byte kernel about three, so both the CRC and the byte sum must be carried from
    // piece to piece.
    memoryRom rom(image, 0, 1024);
    ASSERT_EQ(stream(rom), 0) << sink.all();
    EXPECT_EQ(romFile(), image.substr(0, romHeaderSize(image)) + slice(image, 1) + slice(image, 2));
}

// Pieces of the default size go to the ROM file on the writer's thread while they are
// verified: the file is the same, a fault deep in a later piece is still found, and what
// the failed stream wrote stays whole up to the piece that failed.
TEST_F(firmwareVerifier, LargePiecesAreWrittenWhileVerified) {
    romImagePlan plan = basePlan();
    plan.blocks[1] = romPatternBlock(0, "kernel", "2.0", 1300000, 2);
    plan.blocks[2] = romPatternBlock(5, "rootfs", "3.1", 1100000);
    const std::string image = romImageBytes(plan);
    const std::string expected = image.substr(0, romHeaderSize(image)) + slice(image, 1) + slice(image, 2);
    for (size_t maxRead : {size_t{0}, size_t{70000}}) {
        memoryRom rom(image, maxRead);
        ASSERT_EQ(stream(rom), 0) << maxRead << sink.all();
        EXPECT_EQ(rom.blockCount(), 2);
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary data,
        // which EXPECT_EQ would do. The other tests with large files do the same.
        EXPECT_TRUE(romFile() == expected) << maxRead;
    }
    // The check comes at the block's end: every piece of the refused block was written.
    for (int block : {1, 2}) {
        std::string bad = image;
        // The offsets count from the block header and fall late in the data: 1200000 of 1300000
        // bytes for the kernel, 900000 of 1100000 for the root file system. Flipping one bit moves
        // the byte sum by 16 and also changes the CRC, so either verify kind must notice.
        bad[blockAt(image, block) + (block == 1 ? 1200000 : 900000)] ^= 0x10;
        sink.clear();
        memoryRom rom(bad);
        EXPECT_EQ(stream(rom), -14) << block;
        EXPECT_EQ(rom.lastError(), ROM_ERR_BLOCKS) << block;
        EXPECT_TRUE(logged("shit happed on verify_blk[")) << block;
        // For block 1 the file ends with the damaged kernel; for block 2 the good kernel is
        // followed by the damaged root file system. After a result of -14 the ROM file can
        // therefore hold refused data, and the result, not the file's presence, says whether it
        // may be used.
        const std::string written = bad.substr(0, romHeaderSize(bad)) + slice(bad, 1) + (block == 2 ? slice(bad, 2) : "");
        EXPECT_TRUE(romFile() == written) << block;
    }
}

// A long ROM file goes to disk a few MiB at a time while it streams, not all at the end.
TEST_F(firmwareVerifier, ALongRomFileIsSyncedWhileItStreams) {
    romImagePlan plan = basePlan();
    plan.blocks[2] = romPatternBlock(5, "rootfs", "3.1", 9u << 20);
    const std::string image = romImageBytes(plan);
    struct romSyncs : fsRecorder {
        int fd = -1;
        int syncs = 0;
        size_t written = 0, atLastSync = 0;
        // Learns the descriptor when firmware.rom is created and from then on ignores operations
        // on other descriptors, so the tool file can't add to the counts. atLastSync keeps how
        // many bytes had been written when the latest sync came.
        void record(const fsOp& op) override {
            if (op.op == fsOp::Create && op.path.find("firmware.rom") != std::string::npos) fd = op.fd;
            if (fd < 0 || op.fd != fd) return;
            if (op.op == fsOp::Write) written += op.data.size();
            if (op.op == fsOp::Sync) {
                ++syncs;
                atLastSync = written;
            }
        }
    } seen;
    memoryRom rom(image);
    fsSetRecorder(&seen);
    const int rc = stream(rom);
    // The recorder is detached before the first assertion. ASSERT_EQ returns from the test on
    // failure, and the global pointer would then refer to a destroyed local object.
    fsSetRecorder(nullptr);
    ASSERT_EQ(rc, 0) << sink.all();
    EXPECT_TRUE(romFile() == image.substr(0, romHeaderSize(image)) + slice(image, 1) + slice(image, 2));
    // Two syncs or more, with the last one beyond 4 MiB but before the final byte, show that
    // syncing is spread over the 9 MiB. A single sync at the end would make atLastSync equal to
    // written and fail the last check.
    EXPECT_GE(seen.syncs, 2);
    EXPECT_GT(seen.atLastSync, size_t{4} << 20);
    EXPECT_LT(seen.atLastSync, seen.written);  // and the stream went on after it
}

TEST_F(firmwareVerifier, ToolBlocksAlsoGoToTheRomFileUnlessToolOnly) {
    const std::string image = romImageBytes(basePlan());
    // With toolOnly false no block is left out, so the ROM file equals the whole image, while the
    // tool file still gets the tool's bare data.
    memoryRom rom(image, 0, -1, false);
    ASSERT_EQ(stream(rom), 0);
    EXPECT_EQ(romFile(), image);
    EXPECT_EQ(toolFile(), "#!/bin/sh\nexit 0\n");
}

TEST_F(firmwareVerifier, InstalledModulesAreDropped) {
    romImagePlan plan = basePlan();
    root.write("/boot/version.xml",
                 "<rom name=\"T28\" OEM=\"Zapro\" version=\"28.71.0.1\">\n<module name=\"kernel\" version=\"2.0\"/>\n"
                 "<module name=\"rootfs\" version=\"3.0\"/>\n</rom>\n");
    const std::string image = romImageBytes(plan);
    {
        memoryRom rom(image);
        ASSERT_EQ(stream(rom), 0);
        EXPECT_EQ(rom.blockCount(), 1);
        // The kernel matches the installed 2.0 and is dropped; rootfs 3.1 differs from 3.0 and
        // stays. The ROM header is copied unchanged, so its length field still describes the full
        // image and not the shorter file.
        EXPECT_EQ(romFile(), image.substr(0, romHeaderSize(image)) + slice(image, 2));
        EXPECT_TRUE(logged("drop this block,kernel,2.0\n\n"));
    }
    // Every module installed: the image still streams, with nothing to install.
    plan.blocks[2].version = "3.0";
    memoryRom rom(romImageBytes(plan));
    ASSERT_EQ(stream(rom), 0);
    EXPECT_EQ(rom.blockCount(), 0);
    EXPECT_EQ(toolFile(), "#!/bin/sh\nexit 0\n");
}

TEST_F(firmwareVerifier, EveryErrorOfTheStreamFromACraftedImage) {
    // Each case damages a good image and names the result, the error and a piece of the log it
    // must cause. Where the fault lies behind the header CRC, the craft function reseals the
    // header; otherwise the CRC check would refuse the image first and the intended check would
    // never run. The oversize headers need no reseal, since they are refused for their size.
    struct craftCase {
        const char* name;
        std::function<void(std::string&)> craft;
        int rc;
        int error;
        const char* log;
    };
    // Taken from an undamaged image. It holds for each case because no craft function moves the
    // kernel: the fields are changed in place and the two truncations cut at the end.
    const size_t kernel = blockAt(romImageBytes(basePlan()), 1);
    const craftCase cases[] = {
        {"bad magic", [](std::string& i) { setField(i, 0, 0xAD24EC0C); reseal(i, 0); }, -14, ROM_ERR_MAGIC, "om magic err\n"},
        {"header CRC", [](std::string& i) { i[0x25] ^= 1; }, -14, ROM_ERR_HEAD_CRC, "shit happed on verify ROM header!\n\n"},
        {"block CRC", [](std::string& i) { i[blockAt(i, 2) + 100] ^= 1; }, -14, ROM_ERR_BLOCKS,
         "shit happed on verify_blk["},
        {"byte sum", [kernel](std::string& i) { i[kernel + 200] += 1; }, -14, ROM_ERR_BLOCKS, "shit happed on verify_blk["},
        {"ROM length short", [](std::string& i) { setField(i, kRomLengthAt, field(i, kRomLengthAt) - 1); reseal(i, 0); },
         -14, ROM_ERR_BLOCKS, "fatal error,rom_got["},
        {"ROM length long", [](std::string& i) { setField(i, kRomLengthAt, field(i, kRomLengthAt) + 64); reseal(i, 0); },
         -14, ROM_ERR_BLK_SIZE, "shit happed on b_hsize["},
        {"block total inside its header", [kernel](std::string& i) { setField(i, kernel + kBlkTotalAt, 8); reseal(i, kernel); },
         -14, ROM_ERR_BLK_DATA, "fatal error,blk_got["},
        {"truncated header", [](std::string& i) { i.resize(200); }, -5, ROM_ERR_STREAM_SHORT, "failed to read url\n"},
        {"truncated block", [](std::string& i) { i.resize(i.size() - 10); }, -14, ROM_ERR_BLOCKS, "failed to read url,"},
        {"oversize ROM header", [](std::string& i) { setField(i, 4, 300); }, -14, ROM_ERR_HEAD_SIZE,
         "shit happed on r_hsize[300] > buf_siz[256]\n\n"},
        {"oversize block header", [kernel](std::string& i) { setField(i, kernel + 4, 260); }, -14, ROM_ERR_BLK_SIZE,
         "shit happed on b_hsize[260] > buf_siz["},
        {"block header CRC", [kernel](std::string& i) { i[kernel + 0x29] ^= 1; }, -14, ROM_ERR_BLK_CRC,
         "shit happed on verify BLK header!\n\n"},
        {"block magic", [kernel](std::string& i) { setField(i, kernel, 0xEB9F56C8); reseal(i, kernel); }, -14,
         ROM_ERR_BLK_MAGIC, "shit happed on verify BLK header!\n\n"},
        {"block type 1", [kernel](std::string& i) { setField(i, kernel + kBlkTypeAt, 1); reseal(i, kernel); }, -14,
         ROM_ERR_BLOCKS, "invalid blk type:1\n\n"},
        {"block type 7", [kernel](std::string& i) { setField(i, kernel + kBlkTypeAt, 7); reseal(i, kernel); }, -14,
         ROM_ERR_BLOCKS, "invalid blk type:7\n\n"},
        {"device id", [](std::string& i) { setField(i, kRomDeviceIdAt, 29); reseal(i, 0); }, -14, ROM_ERR_DEVICE,
         "err for diff dev id:29\n"},
        {"device name", [](std::string& i) { i[kRomDeviceNameAt + 2] = '9'; reseal(i, 0); }, -14, ROM_ERR_DEVICE,
         "err for dev name:T29\n"},
        {"OEM name", [](std::string& i) { i[kRomOemAt] = 'z'; reseal(i, 0); }, -14, ROM_ERR_OEM, "err for oem name:zapro\n"},
        {"same version", [](std::string& i) { i[kRomVersionAt + 4] = '1'; reseal(i, 0); }, -14, ROM_ERR_SAME_VERSION,
         "err for same version:28.71.0.1\n"},
        // Firmware bytes that no check covers never reach the ROM file.
        {"firmware verify kind none",
         [kernel](std::string& i) { i[kernel + kBlkVerifyKindAt] = 0; setField(i, kernel + kBlkVerifyValueAt, 0); reseal(i, kernel); },
         -14, ROM_ERR_BLOCKS, "unverified firmware block kernel refused: verify kind 0 over 3000 of 3000 bytes\n"},
        {"firmware verify length short",
         [kernel](std::string& i) { setField(i, kernel + kBlkVerifyLengthAt, 2999); reseal(i, kernel); }, -14,
         ROM_ERR_BLOCKS, "unverified firmware block kernel refused: verify kind 2 over 2999 of 3000 bytes\n"},
        {"firmware verify length 0",
         [kernel](std::string& i) { setField(i, kernel + kBlkVerifyLengthAt, 0); setField(i, kernel + kBlkVerifyValueAt, 0); reseal(i, kernel); },
         -14, ROM_ERR_BLOCKS, "unverified firmware block kernel refused: verify kind 2 over 0 of 3000 bytes\n"},
    };
    for (const craftCase& c : cases) {
        // A fresh image and an emptied log for each case keep one fault or message from satisfying
        // the next. The names matter in the output, as many cases share -14 and ROM_ERR_BLOCKS and
        // differ only in the log text.
        std::string image = romImageBytes(basePlan());
        c.craft(image);
        sink.clear();
        memoryRom rom(image);
        EXPECT_EQ(stream(rom), c.rc) << c.name;
        EXPECT_EQ(rom.lastError(), c.error) << c.name;
        EXPECT_TRUE(logged(c.log)) << c.name << "\n" << sink.all();
    }
}

TEST_F(firmwareVerifier, CheckRomHeadOnThePrefetch) {
    // A 300-byte header passes the check of a 512-byte prefetch, yet cannot be streamed.
    romImagePlan plan = basePlan();
    plan.headerSize = 300;
    const std::string image = romImageBytes(plan);
    // This object is never given loadVersionInfo, buffers or files: checkRomHead works without
    // them. Its header capacity of 256 doesn't limit the check either, as the 300-byte header
    // passes; the length argument does, so 299 bytes are one too few.
    FirmwareUpgrade check(256, 524288, true);
    // The buffer is aligned to 4 because the header checksum refuses other addresses.
    alignas(4) char head[512];
    std::memcpy(head, image.data(), sizeof(head));
    EXPECT_TRUE(check.checkRomHead(head, 512));
    EXPECT_FALSE(check.checkRomHead(head, 299));
    EXPECT_EQ(check.lastError(), ROM_ERR_HEAD_SHORT);
    EXPECT_FALSE(check.checkRomHead(nullptr, 512));
    EXPECT_EQ(check.lastError(), ROM_ERR_NO_DATA);
    memoryRom rom(image);
    EXPECT_EQ(stream(rom), -14);
    EXPECT_EQ(rom.lastError(), ROM_ERR_HEAD_SIZE);
}

TEST_F(firmwareVerifier, FlagsSkipTheOemAndVersionChecks) {
    // kFlagForce lifts both checks, while the other two flags lift one each. The rows that pair a
    // flag with the fault it does not cover, such as kFlagSkipOem with the same version, must
    // still be refused.
    struct flagCase {
        uint32_t flags;
        bool otherOem;
        bool sameVersion;
        bool accepted;
    } cases[] = {
        {0, true, false, false},       {0, false, true, false},       {kFlagForce, true, true, true},
        {kFlagSkipOem, true, false, true}, {kFlagSkipOem, false, true, false}, {kFlagSkipVersion, false, true, true},
        {kFlagSkipVersion, true, false, false},
    };
    for (const flagCase& c : cases) {
        romImagePlan plan = basePlan();
        plan.flags = c.flags;
        if (c.otherOem) plan.oem = "Other";
        if (c.sameVersion) plan.version = "28.71.0.1";
        alignas(4) char head[512] = {0};
        std::string image = romImageBytes(plan);
        std::memcpy(head, image.data(), sizeof(head));
        FirmwareUpgrade check(256, 524288, true);
        EXPECT_EQ(check.checkRomHead(head, 512), c.accepted) << std::hex << c.flags << c.otherOem << c.sameVersion;
    }
}

TEST_F(firmwareVerifier, VersionFileIsReadLineByLine) {
    // A leading XML declaration, an indented module line and a missing closing line each make the
    // load fail, although an XML parser would take the first two. A module without a name does not
    // fail the load.
    struct xmlCase {
        const char* text;
        bool loads;
    } cases[] = {
        {"<?xml version=\"1.0\"?>\n<rom name=\"T28\" OEM=\"Zapro\" version=\"1\">\n</rom>\n", false},
        {"<rom name=\"T28\" OEM=\"Zapro\" version=\"1\">\n  <module name=\"a\" version=\"1\"/>\n</rom>\n", false},
        {"<rom name=\"T28\" OEM=\"Zapro\" version=\"1\">\n", false},
        {"<rom name=\"T28\" OEM=\"Zapro\" version=\"1\">\n<module version=\"1\"/>\n</rom>\n", true},
    };
    for (const xmlCase& c : cases) {
        root.write("/boot/version.xml", c.text);
        FirmwareUpgrade rom(-1, -1, true);
        EXPECT_EQ(rom.loadVersionInfo(), c.loads) << c.text;
    }
    EXPECT_TRUE(logged("unknown version element\n"));
    // Texts longer than their fields are cut; the attribute search is a plain substring search.
    root.write("/boot/version.xml",
                 "<rom filename=\"T28-very-long-name-here\" OEM=\"Zapro\" version=\"28.71.0.1.extra.long.text\">\n"
                 "<module name=\"kernel\" version=\"2.0\"/>\n</rom>\n");
    FirmwareUpgrade rom(-1, -1, true);
    ASSERT_TRUE(rom.loadVersionInfo());
    // The search for name= also matches inside filename=, so that attribute supplies the name. The
    // name is cut to 15 characters and the version to 23.
    EXPECT_EQ(rom.installedVersion()->name, "T28-very-long-n");
    EXPECT_EQ(rom.installedVersion()->version, "28.71.0.1.extra.long.te");
    ASSERT_EQ(rom.installedVersion()->modules.size(), 1u);
    EXPECT_EQ(rom.installedVersion()->modules[0].name, "kernel");
    // No version file: the prefetch check fails with error 3.
    root.write("/boot/version.xml", "<?xml version=\"1.0\"?>\n");
    alignas(4) char head[512] = {0};
    std::string image = romImageBytes(basePlan());
    std::memcpy(head, image.data(), sizeof(head));
    // The same object loaded its version info successfully just before, yet the check fails:
    // checkRomHead reads the file again and does not fall back on the earlier contents.
    EXPECT_FALSE(rom.checkRomHead(head, 512));
    EXPECT_EQ(rom.lastError(), ROM_ERR_VERSION_FILE);
}

TEST_F(firmwareVerifier, UnverifiedToolDataNeverReachesTheToolFile) {
    romImagePlan plan = basePlan();
    // The tool and the firmware are treated differently here: a firmware block with verify kind 0
    // ends the stream with -14, while a tool block merely has its data left out and the stream
    // still returns 0.
    plan.blocks[0].verifyKind = 0;
    memoryRom rom(romImageBytes(plan));
    ASSERT_EQ(stream(rom), 0);
    EXPECT_EQ(toolFile(), "");
}

// An image whose tool block carries more than 2 GiB behind its checked bytes; the extra
// bytes are never stored, so the stream hands them out without filling them in.
class paddedRom : public FirmwareUpgrade {
public:
    paddedRom(std::string head, uint64_t padding, std::string tail)
        : FirmwareUpgrade(-1, -1, true), m_strHead(std::move(head)), m_strTail(std::move(tail)), m_nPadding(padding) {}
    bool Open() override { return true; }
    int Read(char* buffer, int size) override {
        // Positions are 64-bit because the padding alone exceeds the range of int.
        const uint64_t total = m_strHead.size() + m_nPadding + m_strTail.size();
        const size_t n = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(size), total - m_nAt));
        // Inside the padding, i jumps to the last padding byte of this read, and the loop's ++i
        // moves on to the tail. With a head of 100, padding of 1000 and a read of 200 at offset
        // 1000, i becomes 99 and byte 100 gets the first tail byte. The skipped bytes keep
        // whatever the buffer held, so nothing may depend on them.
        for (size_t i = 0; i < n; ++i) {
            const uint64_t at = m_nAt + i;
            if (at < m_strHead.size()) buffer[i] = m_strHead[at];
            else if (at >= m_strHead.size() + m_nPadding) buffer[i] = m_strTail[at - m_strHead.size() - m_nPadding];
            else i = static_cast<size_t>(std::min<uint64_t>(n, m_strHead.size() + m_nPadding - m_nAt)) - 1;
        }
        m_nAt += n;
        return static_cast<int>(n);
    }

private:
    std::string m_strHead, m_strTail;
    uint64_t m_nPadding;
    uint64_t m_nAt = 0;
};

TEST_F(firmwareVerifier, BlockLargerThanTwoGibibytes) {
    std::string image = romImageBytes(basePlan());
    const size_t tool = blockAt(image, 0);
    const size_t toolEnd = blockAt(image, 1);
    // The later blocks and toolEnd are taken before the tool's total is changed. Afterwards
    // blockAt(image, 1) would add the padding and point far beyond the string, which never holds
    // those bytes.
    const std::string blocks = slice(image, 1) + slice(image, 2);
    // 2147487744 is 4097 more than the largest int but fits the unsigned 32-bit fields, so a
    // signed size anywhere on the way would turn negative.
    const uint64_t padding = (uint64_t{1} << 31) + 4096;
    setField(image, tool + kBlkTotalAt, static_cast<uint32_t>(field(image, tool + kBlkTotalAt) + padding));
    reseal(image, tool);
    // The ROM length must grow by the same amount as the block's total, or the stream would be
    // refused for a length that doesn't match its blocks. Each changed header is then resealed on
    // its own.
    setField(image, kRomLengthAt, static_cast<uint32_t>(field(image, kRomLengthAt) + padding));
    reseal(image, 0);
    paddedRom rom(image.substr(0, toolEnd), padding, image.substr(toolEnd));
    ASSERT_EQ(stream(rom), 0) << sink.all();
    EXPECT_EQ(toolFile(), "#!/bin/sh\nexit 0\n");
    EXPECT_TRUE(romFile() == image.substr(0, romHeaderSize(image)) + blocks);
}

TEST_F(firmwareVerifier, ImageFromALocalFile) {
    const std::string image = romImageBytes(basePlan());
    root.write("/tmp/image.rom", image);
    romFileStream rom("/tmp/image.rom");
    // stream() does not open its source, so the file has to be opened here first.
    ASSERT_TRUE(rom.Open());
    ASSERT_EQ(stream(rom), 0);
    EXPECT_EQ(romFile(), image.substr(0, romHeaderSize(image)) + slice(image, 1) + slice(image, 2));
}

// An image in memory whose connection breaks at the given offsets, each cut once. OpenAt
// goes on where it is asked, unless the stream cannot (a server without ranges, or one
// whose image changed): then it starts at 0 and serves `next` from then on.
class cutRom : public FirmwareUpgrade {
public:
    cutRom(std::string bytes, std::vector<size_t> cuts, bool resumes = true)
        : FirmwareUpgrade(-1, 1024, true), m_strBytes(std::move(bytes)), m_cuts(std::move(cuts)), m_bResumes(resumes) {}
    bool Open() override { return OpenAt(0) == 0; }
    // Returns the offset really used, which the caller must compare with the one it asked for. The
    // next end is the first cut beyond the start; cuts at or before it are dropped, so a resume at
    // a cut still moves on. The cuts must be in ascending order and inside the image, and the
    // offset must not lie past its end, or the subtraction in Read would wrap.
    long long OpenAt(long long offset) override {
        asked.push_back(offset);
        if (!m_bResumes || offset < 0) {
            offset = 0;
            if (!next.empty()) m_strBytes = next;
        }
        m_nAt = static_cast<size_t>(offset);
        m_nEnd = m_strBytes.size();
        while (!m_cuts.empty() && m_cuts.front() <= m_nAt) m_cuts.erase(m_cuts.begin());
        if (!m_cuts.empty()) {
            m_nEnd = m_cuts.front();
            m_cuts.erase(m_cuts.begin());
        }
        return offset;
    }
    int Read(char* buffer, int size) override {
        // A cut yields 0 bytes just as the end of the image does, so the base class has to
        // recognise it from the bytes still missing.
        const size_t n = std::min(static_cast<size_t>(size), m_nEnd - m_nAt);
        std::memcpy(buffer, m_strBytes.data() + m_nAt, n);
        m_nAt += n;
        return static_cast<int>(n);
    }
    std::vector<long long> asked;  // the offset of every attempt
    std::string next;

private:
    std::string m_strBytes;
    std::vector<size_t> m_cuts;
    bool m_bResumes;
    size_t m_nAt = 0, m_nEnd = 0;
};

// A larger tool, so that a cut can fall inside the data of each kind of block.
romImagePlan cutPlan(unsigned seed = 2) {
    // The seed changes the contents of the tool and the root file system but no size, and the
    // kernel stays the same. Block offsets computed for one seed are therefore valid for another.
    return t28Image({romBlock(2, "installer", "1.0", pattern(2500, seed)), romBlock(0, "kernel", "2.0", pattern(3000), 2),
                     romBlock(5, "rootfs", "3.1", pattern(5000, seed))});
}

class firmwareResume : public firmwareVerifier {
protected:
    // Up to `attempts` attempts, each opened where the last verified block ended; the rc of the last.
    int attempts(cutRom& rom, int count) {
        // Buffers and files are prepared once, outside the loop, so that the blocks verified by
        // one attempt remain for the next. Reopening them for each attempt would defeat the
        // resume.
        if (!rom.loadVersionInfo() || !rom.allocBuffers() || !rom.openRomFile("/tmp/firmware.rom") ||
            !rom.openToolFile("/tmp/firmware.too"))
            return 99;
        // Starts nonzero so that the first attempt runs. The loop ends at the first success, which
        // keeps `asked` free of needless opens.
        int rc = -1;
        for (int i = 0; i < count && rc != 0; ++i) rc = rom.streamFrom(rom.OpenAt(rom.resumeOffset()));
        rom.closeFiles();
        sink.drain(10);
        return rc;
    }
    std::string uncutRom(const std::string& image) {
        return image.substr(0, romHeaderSize(image)) + slice(image, 1) + slice(image, 2);
    }
};

TEST_F(firmwareResume, ACutStreamGoesOnAtTheLastVerifiedBlockWithIdenticalFiles) {
    const std::string image = romImageBytes(cutPlan());
    const long long head = romHeaderSize(image);
    const long long kernel = static_cast<long long>(blockAt(image, 1)), rootfs = static_cast<long long>(blockAt(image, 2));
    // A cut costs the block it falls in, never the ones verified before it. With three cuts the
    // first attempt stops in the tool and resumes at head, the second stops one byte short of the
    // kernel data's length past its start and resumes at kernel, the third stops in the root file
    // system and resumes at rootfs, and the fourth finishes. Until the first header read is
    // complete, the resume offset stays 0.
    struct cutCase {
        const char* name;
        std::vector<size_t> cuts;
        std::vector<long long> asked;  // where each attempt opened
    } cases[] = {
        {"inside the ROM header", {40}, {0, 0}},
        {"inside the first header read", {static_cast<size_t>(head) + 20}, {0, 0}},
        {"inside the tool's data", {static_cast<size_t>(head) + 1500}, {0, head}},
        {"inside a block header", {static_cast<size_t>(rootfs) + 20}, {0, rootfs}},
        {"inside the byte-sum data", {static_cast<size_t>(kernel) + 1000}, {0, kernel}},
        {"at a block boundary", {static_cast<size_t>(rootfs)}, {0, rootfs}},
        {"inside a piece of the last block", {image.size() - 1}, {0, rootfs}},
        {"three cuts",
         {static_cast<size_t>(head) + 700, static_cast<size_t>(kernel) + 2999, static_cast<size_t>(rootfs) + 4000},
         {0, head, kernel, rootfs}},
    };
    for (const cutCase& c : cases) {
        sink.clear();
        cutRom rom(image, c.cuts);
        // Five attempts are one more than the longest case needs. An extra or missing open shows
        // up in the comparison of `asked`.
        ASSERT_EQ(attempts(rom, 5), 0) << c.name << sink.all();
        EXPECT_EQ(rom.asked, c.asked) << c.name;
        EXPECT_EQ(rom.blockCount(), 2) << c.name;
        EXPECT_TRUE(romFile() == uncutRom(image)) << c.name;
        EXPECT_TRUE(toolFile() == pattern(2500, 2)) << c.name;
    }
    // The log is cleared for each case, so this looks at the last one, whose final resume is at
    // the root file system. The block number in the message counts from 0 and includes the tool.
    EXPECT_TRUE(logged("Resume rom at block 2 offset " + std::to_string(rootfs) + "\n"));
}

TEST_F(firmwareResume, AStreamThatCannotGoOnStartsOverWithEmptiedFiles) {
    const std::string image = romImageBytes(cutPlan());
    const size_t rootfs = blockAt(image, 2);
    // The same image again from 0, and one whose blocks changed between the attempts.
    for (unsigned seed : {2u, 7u}) {
        const std::string next = romImageBytes(cutPlan(seed));
        sink.clear();
        cutRom rom(image, {rootfs + 3000}, false);
        rom.next = next;
        ASSERT_EQ(attempts(rom, 2), 0) << sink.all();
        // The second attempt asks for the root file system but is started at 0, and streamFrom
        // must act on that difference. Without emptying the files, the header and kernel already
        // stored would be followed by a second copy.
        EXPECT_EQ(rom.asked, (std::vector<long long>{0, static_cast<long long>(rootfs)}));
        EXPECT_TRUE(romFile() == uncutRom(next));
        EXPECT_TRUE(toolFile() == pattern(2500, seed));
        EXPECT_TRUE(logged("Restart rom at offset 0: the stream did not go on at offset " + std::to_string(rootfs) + "\n"));
    }
}

TEST_F(firmwareResume, ALocalImageFileGoesOnWhereAsked) {
    const std::string image = romImageBytes(cutPlan());
    root.write("/tmp/image.rom", image);
    romFileStream rom("/tmp/image.rom");
    ASSERT_EQ(rom.OpenAt(0), 0);
    ASSERT_EQ(rom.OpenAt(100), 100);
    char byte = 0;
    // Reading one byte proves that the file position really moved, not merely that OpenAt returned
    // the offset it was given.
    ASSERT_EQ(rom.Read(&byte, 1), 1);
    EXPECT_EQ(byte, image[100]);
}

TEST(romDescription, ParsesAndRefuses) {
    romImagePlan plan;
    std::string error;
    // Covers a comment line, hexadecimal numbers and both sources of block data: a file, whose
    // relative path is joined to the base directory, and a bare size, which is kept in
    // patternSize.
    ASSERT_TRUE(parseRomDescription("# x\ndevice_id 0x1c\nname T28\noem Zapro\nversion 1.2.3.4\nflags 0x20000\n"
                                    "block type=2 module=installer version=1 verify=none file=tool.sh\n"
                                    "block type=0 module=kernel version=2 verify=sum size=10\n",
                                    "/base", plan, error))
        << error;
    EXPECT_EQ(plan.deviceId, 28u);
    EXPECT_EQ(plan.flags, kFlagSkipVersion);
    ASSERT_EQ(plan.blocks.size(), 2u);
    EXPECT_EQ(plan.blocks[0].file, "/base/tool.sh");
    EXPECT_EQ(plan.blocks[0].verifyKind, 0);
    EXPECT_EQ(plan.blocks[1].patternSize, 10u);
    // In turn: a description without blocks, an unknown key, an unknown verify kind, a name of 17
    // characters, and a block attribute without a value. Each must be refused as a whole and leave
    // a message in error.
    for (const char* bad : {"name T28\n", "colour red\nblock type=0\n", "block type=0 verify=md5\n",
                            "name 12345678901234567\nblock type=0\n", "block type=0 size\n"}) {
        romImagePlan out;
        EXPECT_FALSE(parseRomDescription(bad, "/", out, error)) << bad;
        EXPECT_FALSE(error.empty());
    }
}
