// The boot environment store on the flash stand-in: NOR, DataFlash and NAND (with a bad
// first erase block), read back byte for byte as the boot loader reads it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "firmware/bootEnv.h"
#include "firmware/firmwareUpgrade.h"
#include "fileFlash.h"
#include "platform/devactions.h"
#include "testRoot.h"

namespace {

struct flashKind {
    const char* name;
    const char* description;  // "" for the default NOR partition
    uint32_t eraseSize;
    uint32_t blocks;
    uint32_t envAt;  // where the boot loader finds the block
};

const flashKind kFlashes[] = {
    {"nor", "", kHostMtdEraseSize, 2, 0},
    {"dataflash", "type dataflash\nerasesize 4096\n", 4096, 4, 0},
    {"nand", "type nand\nerasesize 16384\nwritesize 2048\n", 16384, 4, 0},
    {"nand, bad first block", "type nand\nerasesize 16384\nwritesize 2048\nbad 0x0\n", 16384, 4, 16384},
    {"nand, small erase blocks", "type nand\nerasesize 2048\nwritesize 512\nbad 0x800\n", 2048, 8, 0},
};

void PrintTo(const flashKind& flash, std::ostream* out) { *out << flash.name; }

// An environment block of the given entries with its CRC, little-endian.
std::string envBlock(const std::vector<std::string>& entries, bool goodCrc = true) {
    alignas(4) unsigned char block[kEnvBlockSize] = {0};
    size_t at = kEnvDataOffset;
    for (const std::string& e : entries) {
        std::memcpy(block + at, e.c_str(), e.size() + 1);
        at += e.size() + 1;
    }
    uint32_t crc = romLayout::crc32(0, block + kEnvDataOffset, kEnvBlockSize - kEnvDataOffset);
    if (!goodCrc) crc ^= 1;
    for (int i = 0; i < 4; ++i) block[i] = static_cast<unsigned char>(crc >> (8 * i));
    return std::string(reinterpret_cast<char*>(block), kEnvBlockSize);
}

// The flash stand-in for as long as a test lasts.
class flashStandIn {
public:
    flashStandIn() { setDevActions(&m_actions); }
    ~flashStandIn() { setDevActions(nullptr); }

private:
    fileFlashActions m_actions;
};

class bootEnvTest : public ::testing::TestWithParam<flashKind> {
protected:
    // A partition of 0xFF holding the block where this flash keeps it; on small erase
    // blocks the block spans good blocks.
    void install(const std::string& block) {
        const flashKind& f = GetParam();
        std::string flash(static_cast<size_t>(f.eraseSize) * f.blocks, '\xff');
        flash.replace(f.envAt, block.size(), block);
        if (std::string(f.name) == "nand, small erase blocks") {
            // Blocks 0, 2, 3 are good: the second piece skips the bad block 1.
            flash = std::string(static_cast<size_t>(f.eraseSize) * f.blocks, '\xff');
            flash.replace(0, 2048, block.substr(0, 2048));
            flash.replace(4096, 2048, block.substr(2048));
        }
        m_root.write("/dev/mtd3", flash);
        if (*f.description) m_root.write("/dev/mtd3.mtd", f.description);
    }
    std::string flash() const { return m_root.read("/dev/mtd3"); }
    // The block as the boot loader reads it.
    std::string stored() const {
        const flashKind& f = GetParam();
        std::string all = flash();
        if (std::string(f.name) == "nand, small erase blocks") return all.substr(0, 2048) + all.substr(4096, 2048);
        return all.substr(f.envAt, kEnvBlockSize);
    }

    testRoot m_root;
    flashStandIn m_flash;
};

}  // namespace

TEST_P(bootEnvTest, SetReplacesTheEntryAtTheEndOfTheList) {
    install(envBlock({"bootdelay=3", "NeedSync=0", "NeedSyncX=7", "ethaddr=02:00:00:00:00:01"}));
    ASSERT_EQ(envSet("NeedSync", "1"), 0);
    EXPECT_EQ(stored(), envBlock({"bootdelay=3", "NeedSyncX=7", "ethaddr=02:00:00:00:00:01", "NeedSync=1"}));
    // And the next load finds it there.
    ASSERT_EQ(envSet("HOST_NAME", "desk-7"), 0);
    EXPECT_EQ(stored(),
              envBlock({"bootdelay=3", "NeedSyncX=7", "ethaddr=02:00:00:00:00:01", "NeedSync=1", "HOST_NAME=desk-7"}));
}

TEST_P(bootEnvTest, DeletingAnAbsentVariableKeepsTheBlock) {
    const std::string block = envBlock({"bootdelay=3", "NeedSyncX=7"});
    install(block);
    ASSERT_EQ(envSet("NeedSync", nullptr), 0);
    EXPECT_EQ(stored(), block);
    ASSERT_EQ(envSet("NeedSyncX", nullptr), 0);
    EXPECT_EQ(stored(), envBlock({"bootdelay=3"}));
}

TEST_P(bootEnvTest, ABlockWithAWrongCrcCountsAsEmpty) {
    install(envBlock({"bootdelay=3", "NeedSync=0"}, false));
    ASSERT_EQ(envSet("NeedSync", "1"), 0);
    EXPECT_EQ(stored(), envBlock({"NeedSync=1"}));
}

TEST_P(bootEnvTest, AValueThatDoesNotFitLeavesThePartitionAsItWas) {
    install(envBlock({"bootdelay=3", "NeedSync=0"}));
    const std::string before = flash();
    EXPECT_EQ(envSet("HOST_NAME", std::string(4080, 'h').c_str()), -14);
    EXPECT_TRUE(flash() == before);
    // The largest value that fits still does: name, '=', value, NUL and the list's end.
    const size_t room = kEnvBlockSize - kEnvDataOffset - std::strlen("bootdelay=3") - 1 - std::strlen("NeedSync=0") - 1;
    EXPECT_EQ(envSet("HOST_NAME", std::string(room - std::strlen("HOST_NAME") - 3, 'h').c_str()), 0);
    EXPECT_EQ(stored().substr(kEnvBlockSize - 2), std::string(2, '\0'));
}

// A save cut off by a power loss is finished at the next start, but only on a flash that
// holds no valid block: a valid one is the saved block or was written after it.
TEST_P(bootEnvTest, RecoveryWritesThePendingBlockOnlyOverNoValidBlock) {
    const std::string pending = envBlock({"bootdelay=3", "NeedSync=1"});
    const std::string newer = envBlock({"NeedSync=0", "bootcmd=new"});
    const std::string erased(kEnvBlockSize, '\xff');
    struct recoverCase {
        const char* what;
        std::string flash;
        int rc;
        std::string after;  // what the loader reads then
    };
    const recoverCase cases[] = {
        {"a newer block", newer, 0, newer},
        {"the pending block", pending, 0, pending},
        {"a block with a wrong CRC", envBlock({"NeedSync=0"}, false), 1, pending},
        {"an erased block", erased, 1, pending},
    };
    for (const recoverCase& c : cases) {
        SCOPED_TRACE(c.what);
        install(c.flash);
        m_root.write(kEnvPending, pending);
        EXPECT_EQ(envRecover(), c.rc);
        EXPECT_EQ(stored(), c.after);
        EXPECT_FALSE(m_root.exists(kEnvPending));
        EXPECT_EQ(envRecover(), 0);  // nothing left to do
        EXPECT_EQ(stored(), c.after);
    }
}

INSTANTIATE_TEST_SUITE_P(flashes, bootEnvTest, ::testing::ValuesIn(kFlashes),
                         [](const ::testing::TestParamInfo<flashKind>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                             return name;
                         });

TEST(bootEnv, MatchStopsAtTheEqualsSign) {
    struct matchCase {
        const char* entry;
        const char* name;
        bool match;
    } cases[] = {{"NeedSync=1", "NeedSync", true},   {"NeedSyncX=1", "NeedSync", false},
                 {"NeedSyn=1", "NeedSync", false},   {"NeedSync", "NeedSync", false},
                 {"NeedSync==", "NeedSync", true},   {"=x", "", true}};
    for (const matchCase& c : cases) EXPECT_EQ(envMatch(c.entry, std::strlen(c.entry) + 1, c.name), c.match) << c.entry;
}

TEST(bootEnv, RefusesOtherFlashesAndMissingPartitions) {
    testRoot root;
    flashStandIn flash;
    EXPECT_EQ(envSet("NeedSync", "1"), -14);
    const std::string block = envBlock({"NeedSync=0"}) + std::string(kHostMtdEraseSize - kEnvBlockSize, '\xff');
    root.write("/dev/mtd3", block);
    root.write("/dev/mtd3.mtd", "type 1\n");  // MTD_RAM
    EXPECT_EQ(envSet("NeedSync", "1"), -14);
    EXPECT_TRUE(root.read("/dev/mtd3") == block);
    // Every erase block bad: nothing can take the environment.
    root.write("/dev/mtd3.mtd", "type nand\nerasesize 16384\nwritesize 2048\nbad 0\nbad 16384\nbad 32768\nbad 49152\n");
    EXPECT_EQ(envSet("NeedSync", "1"), -14);
}

namespace {

// The flash stand-in, except that erasing the first erase block fails without the block
// being marked bad.
class eraseFailsAtZero : public fileFlashActions {
public:
    int mtdErase(int fd, uint32_t start, uint32_t length) override {
        if (start == 0) {
            errno = EIO;
            return -1;
        }
        return fileFlashActions::mtdErase(fd, start, length);
    }
};

}  // namespace

TEST(bootEnv, ASaveTheLoaderDoesNotReadBackFails) {
    testRoot root;
    eraseFailsAtZero actions;
    setDevActions(&actions);
    const std::string old = envBlock({"NeedSync=0"});
    root.write("/dev/mtd3", old + std::string(16384 * 4 - kEnvBlockSize, '\xff'));
    root.write("/dev/mtd3.mtd", "type nand\nerasesize 16384\nwritesize 2048\n");
    EXPECT_EQ(envSet("NeedSync", "1"), -14);
    EXPECT_EQ(root.read("/dev/mtd3").substr(0, kEnvBlockSize), old);  // where the loader reads
    setDevActions(nullptr);
}
