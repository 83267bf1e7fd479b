// A firmware item installs end to end: the real daemon in a network namespace of the
// test, an image made by zaprrom on a loopback HTTP server, `zaprctl peer` playing the
// GUI, the network and the configuration services.
#include <gtest/gtest.h>

#include <algorithm>
#include <signal.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "phoneDaemonTest.h"

namespace {

// Records its arguments and the ROM file it was handed, in the phone root's /tmp.
const char kTool[] =
    "#!/bin/sh\n"
    "rom=\"$2\"; [ -n \"$ZAPR_ROOT\" ] && [ -f \"$ZAPR_ROOT$2\" ] && rom=\"$ZAPR_ROOT$2\"\n"
    "echo \"$@\" > \"${rom%/*}/tool.log\"\n"
    "cp \"$rom\" \"${rom%/*}/tool.rom\"\n";

class FirmwareTest : public phoneDaemonTest {
protected:
    void SetUp() override {
        phoneDaemonTest::SetUp();
        if (!baseSetUpDone()) return;
        root.write("/boot/version.xml", "<rom name=\"T28\" OEM=\"Zapro\" version=\"28.71.0.1\">\n"
                                        "<module name=\"uboot\" version=\"1.1\"/>\n</rom>\n");
        root.write("/proc/hwversion", "28.0.0.4\n");
        root.write("/phone/version", "[version]\nFIRMWARE_VERSION = 28.71.0.1\n");
        root.write("/dev/mtd3", std::string(128 * 1024, '\xff'));
    }

    // The image, built by zaprrom as an integrator would.
    void buildImage() {
        site.write("install.sh", kTool);
        site.write("kernel.bin", std::string(70000, 'k'));
        site.write("fw.desc",
                   "device_id 28\nname T28\noem Zapro\nversion 28.72.0.1\n"
                   "block type=2 module=installer version=1.0 verify=crc file=install.sh\n"
                   "block type=0 module=kernel version=2.0 verify=sum file=kernel.bin\n"
                   "block type=5 module=rootfs version=3.1 verify=crc size=600000\n"
                   "block type=3 module=uboot version=1.1 verify=crc size=1000\n");
        std::string out;
        ASSERT_EQ(runProgram({buildPath("zaprrom"), "build", site.file("fw.desc"), site.file("fw.rom")}, &out), 0) << out;
    }

    // The power-on run of the image's firmware item, the peers consenting, to the daemon's end.
    void powerOnRun() {
        site.write("common.cfg", "#!version:1.0.0.1\nfirmware.url = " + http.url("/fw.rom") + "\n");
        root.write("/config/system/system.ini",
                   "[AutoProvision]\nstrCommName = common.cfg\nbEnablePNP = 0\nbEnablePoweron = 1\nurl_priority = 1\n"
                   "strServerURL = " + http.url("/") + "\n\n[sipServerOptions]\nUnregisterOnReboot = 0\n");
        ASSERT_NO_FATAL_FAILURE(startPeers({"0x30007=1", "0xb000b=1", "0xb000c=1", "0x10009=1"}));
        ASSERT_TRUE(daemon.start({buildPath("autoServer"), "-m", "syslog", "-l", "any=6"}, root.host("/daemon.out"), env));
        EXPECT_EQ(daemon.wait(60000), 0) << sink.all();
        sink.drain();
    }
};

}  // namespace

TEST_F(FirmwareTest, FirmwareItemInstallsAndThePhoneReboots) {
    buildImage();
    ASSERT_NO_FATAL_FAILURE(powerOnRun());

    // Prefetch of the header, then the stream of the whole image.
    std::vector<std::string> requests = http.requests();
    size_t images = 0;
    for (const std::string& r : requests) images += r.rfind("GET /fw.rom", 0) == 0;
    EXPECT_EQ(images, 2u) << sink.all();
    // The GUI was asked before anything was stopped.
    EXPECT_NE(root.read("/app_hxPhone.log").find("recv id=0x10009 w=0 l=0"), std::string::npos);
    EXPECT_TRUE(sink.has("drop this block,uboot,1.1\n\n"));
    EXPECT_TRUE(sink.has("install successfully\n")) << sink.all();

    // The tool ran on the verified ROM file: header, kernel and root file system.
    EXPECT_EQ(root.read("/tmp/tool.log"), "-e /tmp/firmware.rom -q\n");
    const std::string rom = root.read("/tmp/tool.rom");
    EXPECT_EQ(rom, root.read("/tmp/firmware.rom"));
    EXPECT_EQ(rom.size(), 80u + (60 + 70000) + (60 + 600000));

    // NeedSync is set in the boot environment; "/config" was unmounted; the phone rebooted.
    const std::string flash = root.read("/dev/mtd3");
    EXPECT_NE(flash.find(std::string("NeedSync=1\0\0", 12)), std::string::npos);
    EXPECT_EQ(root.read("/tmp/.umount"), "/config\n");
    ASSERT_TRUE(root.exists("/tmp/.reboot")) << sink.all();
}

// Every stream of the image breaks off, once inside the kernel's data and once inside the
// root file system's: the daemon goes on at the last verified block each time, within the
// three attempts, and the tool gets the ROM file an uncut stream gives.
TEST_F(FirmwareTest, ACutImageIsResumedAndInstallsTheSameRomFile) {
    buildImage();
    const std::string image = readHostFile(site.file("fw.rom"));
    const size_t kernel = 80 + 60 + sizeof(kTool) - 1;  // the ROM header, then the tool's block
    http.control("cuts=" + std::to_string(image.size()) + "," + std::to_string(kernel + 30000) + "," +
                 std::to_string(kernel + 60 + 70000 + 300000) + "\n");
    ASSERT_NO_FATAL_FAILURE(powerOnRun());
    EXPECT_TRUE(sink.has("Resume rom at block 1 offset " + std::to_string(kernel) + "\n")) << sink.all();
    EXPECT_TRUE(sink.has("Resume rom at block 2 offset " + std::to_string(kernel + 60 + 70000) + "\n"));
    EXPECT_TRUE(sink.has("install successfully\n"));
    const std::string rom = root.read("/tmp/tool.rom");
    EXPECT_EQ(rom.size(), 80u + (60 + 70000) + (60 + 600000));
    EXPECT_TRUE(rom == image.substr(0, 80) + image.substr(kernel, rom.size() - 80));
}

// One flipped bit in the last block: the phone stops for the image, the stream fails, the
// phone reboots once; at the next power-on the same image is fetched only as far as its
// header and the phone is neither stopped nor rebooted.
TEST_F(FirmwareTest, ABadImageRebootsThePhoneOnceAndIsNotTriedAtTheNextPowerOn) {
    buildImage();
    std::string image = readHostFile(site.file("fw.rom"));
    image[image.size() - 10] ^= 0x40;
    site.write("fw.rom", image);
    site.write("common.cfg", "#!version:1.0.0.1\nfirmware.url = " + http.url("/fw.rom") + "\n");
    root.write("/config/system/system.ini",
               "[AutoProvision]\nstrCommName = common.cfg\nbEnablePNP = 0\nbEnablePoweron = 1\nurl_priority = 1\n"
               "strServerURL = " + http.url("/") + "\n\n[sipServerOptions]\nUnregisterOnReboot = 0\n");
    ASSERT_NO_FATAL_FAILURE(startPeers({"0x30007=1", "0xb000b=1", "0xb000c=1", "0x10009=1"}));
    auto imageGets = [&] {
        size_t n = 0;
        for (const std::string& r : http.requests()) n += r.rfind("GET /fw.rom", 0) == 0;
        return n;
    };

    ASSERT_TRUE(daemon.start({buildPath("autoServer"), "-m", "syslog", "-l", "any=6"}, root.host("/daemon.out"), env));
    EXPECT_EQ(daemon.wait(60000), 0) << sink.all();
    sink.drain();
    EXPECT_TRUE(sink.has("the phone was stopped for it and reboots\n")) << sink.all();
    EXPECT_FALSE(sink.has("sync installer\n"));
    const std::string reboots = root.read("/tmp/.reboot");
    EXPECT_EQ(std::count(reboots.begin(), reboots.end(), '\n'), 1) << reboots;
    EXPECT_EQ(root.read("/dev/mtd3").find("NeedSync=1"), std::string::npos);
    const size_t firstGets = imageGets();
    EXPECT_EQ(firstGets, 4u);  // the header, then three streams

    // Power-on: "/tmp" starts empty, "/config" keeps the record.
    ::unlink(root.host("/tmp/.reboot").c_str());
    sink.clear();
    ASSERT_TRUE(startDaemon({"-m", "syslog", "-l", "any=6"}));
    for (int i = 0; i < 6000 && !sink.has("Autoprovision End >>>\n"); ++i) ::usleep(10000);
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(20000), 0);
    sink.drain();
    EXPECT_TRUE(sink.has("was tried before; not tried again until it changes or 24 h passed\n")) << sink.all();
    EXPECT_EQ(imageGets(), firstGets + 1);
    EXPECT_FALSE(sink.has("Kill the part of the process!\n"));
    EXPECT_FALSE(root.exists("/tmp/.reboot"));
}

// Another application names the host: the boot loader finds HOST_NAME in its block.
TEST_F(FirmwareTest, HostNameMessageSetsTheBootVariable) {
    root.write("/config/system/system.ini",
               "[AutoProvision]\nstrCommName = common.cfg\nbEnablePNP = 0\nbEnablePoweron = 0\n");
    ASSERT_NO_FATAL_FAILURE(startPeers());
    ASSERT_TRUE(startDaemon({"-m", "syslog", "-l", "any=6"}));
    struct nameCase {
        const char* text;
        const char* stored;
    } cases[] = {{"desk-7", "HOST_NAME=desk-7"}, {"", "HOST_NAME=Tavoro"}};
    for (const nameCase& c : cases) {
        std::string out;
        ASSERT_EQ(ctl({"post", "autoServer", "0xa0003", "--text", c.text}, &out), 0)
            << out;
        const std::string entry = std::string(c.stored) + std::string(2, '\0');
        std::string flash;
        for (int i = 0; i < 1000 && flash.find(entry) == std::string::npos; ++i) {
            ::usleep(10000);
            flash = root.read("/dev/mtd3");
        }
        EXPECT_NE(flash.find(entry), std::string::npos) << c.text;
        EXPECT_EQ(flash.find("HOST_NAME="), flash.rfind("HOST_NAME=")) << "one entry";
    }
    sink.drain();
    EXPECT_FALSE(sink.has("Fail to set user env"));
}

// The image tool as integrators use it: build, list, and verify against a phone root,
// with the reason of a refusal.
TEST(ZaprromTool, BuildsListsAndVerifies) {
    testRoot root;
    tempDir work;
    root.write("/boot/version.xml", "<rom name=\"T28\" OEM=\"Zapro\" version=\"28.71.0.1\">\n</rom>\n");
    root.write("/proc/hwversion", "28.0.0.4\n");
    work.write("install.sh", kTool);
    work.write("fw.desc", "device_id 28\nname T28\noem Zapro\nversion 28.72.0.1\n"
                          "block type=2 module=installer version=1.0 verify=crc file=install.sh\n"
                          "block type=0 module=kernel version=2.0 verify=sum size=5000\n");
    std::string out;
    ASSERT_EQ(runProgram({buildPath("zaprrom"), "build", work.file("fw.desc"), work.file("fw.rom")}, &out), 0) << out;
    ASSERT_EQ(runProgram({buildPath("zaprrom"), "list", work.file("fw.rom")}, &out), 0) << out;
    EXPECT_NE(out.find("block 1 at 291: type 0 (firmware) module \"kernel\" version \"2.0\" header 60 (ok) total 5060"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("verify sum over 5000"), std::string::npos) << out;
    ASSERT_EQ(runProgram({buildPath("zaprrom"), "verify", "--root", root.dir(), work.file("fw.rom")}, &out), 0) << out;
    EXPECT_NE(out.find("verified: 1 firmware block(s)"), std::string::npos) << out;
    EXPECT_EQ(root.read("/tmp/firmware.too"), kTool);

    // One byte of the kernel's data changed: the list shows it, the phone refuses it.
    std::string image = readHostFile(work.file("fw.rom"));
    image[image.size() - 10] ^= 0x40;
    work.write("bad.rom", image);
    EXPECT_EQ(runProgram({buildPath("zaprrom"), "list", work.file("bad.rom")}, &out), 1);
    EXPECT_NE(out.find("(WRONG)"), std::string::npos) << out;
    EXPECT_EQ(runProgram({buildPath("zaprrom"), "verify", "--root", root.dir(), work.file("bad.rom")}, &out), 1);
    EXPECT_NE(out.find("refused: error 22"), std::string::npos) << out;
    // Errors of the description name the line.
    work.write("odd.desc", "device_id 28\nblock type=0 verify=md5\n");
    EXPECT_EQ(runProgram({buildPath("zaprrom"), "build", work.file("odd.desc"), work.file("odd.rom")}, &out), 1);
    EXPECT_NE(out.find("line 2: verify is crc, sum or none: md5"), std::string::npos) << out;
}
