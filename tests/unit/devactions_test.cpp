#include "platform/devactions.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "testRoot.h"

namespace {

class hostActions : public ::testing::Test {
protected:
    void SetUp() override {
        if (devActionsAreReal()) GTEST_SKIP() << "device build";
    }
    testRoot m_root;
};

}  // namespace

TEST_F(hostActions, FlashStandInGeometryBadBlocksAndErase) {
    const uint32_t block = kHostMtdEraseSize;
    m_root.write("/dev/mtd3", std::string(4 * block, 'A'));
    m_root.write(std::string("/dev/mtd3") + kHostMtdBadBlockSuffix, "0x20000\n");
    devFd fd = devActions().openDevice("/dev/mtd3", O_RDWR);
    ASSERT_TRUE(fd.valid());

    mtdGeometry geometry;
    ASSERT_EQ(devActions().mtdGetInfo(fd.get(), geometry), 0);
    EXPECT_EQ(geometry.size, 4 * block);
    EXPECT_EQ(geometry.eraseSize, block);

    EXPECT_EQ(devActions().mtdIsBadBlock(fd.get(), 0), 0);
    EXPECT_EQ(devActions().mtdIsBadBlock(fd.get(), 2 * block + 100), 1);
    EXPECT_EQ(devActions().mtdIsBadBlock(fd.get(), 4 * block), -1);

    ASSERT_EQ(devActions().mtdErase(fd.get(), block, block), 0);
    std::string flash = m_root.read("/dev/mtd3");
    EXPECT_EQ(flash.substr(0, block), std::string(block, 'A'));
    EXPECT_EQ(flash.substr(block, block), std::string(block, '\xff'));
    EXPECT_EQ(flash.substr(2 * block), std::string(2 * block, 'A'));

    struct {
        uint32_t start, length;
        int err;
    } refused[] = {{1, block, EINVAL}, {0, block / 2, EINVAL}, {3 * block, 2 * block, EINVAL}, {2 * block, block, EIO}};
    for (const auto& r : refused) {
        errno = 0;
        EXPECT_EQ(devActions().mtdErase(fd.get(), r.start, r.length), -1) << r.start << "+" << r.length;
        EXPECT_EQ(errno, r.err);
    }
    EXPECT_EQ(m_root.read("/dev/mtd3").substr(2 * block, block), std::string(block, 'A'));
}

TEST_F(hostActions, DriversAndUnmountStayInTheRoot) {
    m_root.write("/dev/lcd0", "");
    devFd lcd = devActions().openDevice("/dev/lcd0", O_RDWR);
    ASSERT_TRUE(lcd.valid());
    char buffer[64] = "0.0.0.0.0.0.0";
    errno = 0;
    EXPECT_EQ(devActions().lcdIoctl(lcd.get(), 22, buffer), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_FALSE(devActions().openDevice("/dev/keypad0", O_RDWR).valid());

    EXPECT_EQ(devActions().forceUnmount("/mnt/rom"), 0);
    EXPECT_EQ(m_root.read("/tmp/.umount"), "/mnt/rom\n");
}

// A phone program runs from inside the root, in the root, each argument as it was given;
// the system's tools are the host's when the root has none; a phone program the root
// lacks does not start.
TEST_F(hostActions, ProgramsRunInsideTheRoot) {
    m_root.write("/phone/scripts/show.sh",
                 "#!/bin/sh\n{ pwd; printf '%s\\n' \"$ZAPR_ROOT\" \"$@\"; } > \"$ZAPR_ROOT/tmp/show.out\"\nexit 3\n");
    ASSERT_EQ(::chmod(m_root.host("/phone/scripts/show.sh").c_str(), 0755), 0);
    EXPECT_EQ(devActions().runProgram({"/phone/scripts/show.sh", "; touch /tmp/x", "$(id)", "a b"}), 3);
    std::string root = m_root.dir();
    EXPECT_EQ(m_root.read("/tmp/show.out"), root + "\n" + root + "\n; touch /tmp/x\n$(id)\na b\n");

    EXPECT_EQ(devActions().runProgram({"/bin/sh", "-c", "pwd > tmp/pwd.out"}), 0);
    EXPECT_EQ(m_root.read("/tmp/pwd.out"), root + "\n");
    EXPECT_EQ(devActions().runProgram({"/phone/scripts/missing.sh"}), 127);
}
