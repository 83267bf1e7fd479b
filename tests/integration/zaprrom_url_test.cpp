// The image tool verifies an image from a URL as the phone downloads it: the same files as
// from a local copy, and the same refusal of a damaged image.
#include <gtest/gtest.h>

#include <string>

#include "process.h"
#include "servers.h"
#include "testRoot.h"

TEST(ZaprromTool, VerifiesAnImageAtAUrlLikeItsLocalCopy) {
    testRoot root;
    tempDir site;
    root.write("/boot/version.xml", "<rom name=\"T28\" OEM=\"Zapro\" version=\"28.71.0.1\">\n</rom>\n");
    root.write("/proc/hwversion", "28.0.0.4\n");
    site.write("install.sh", "#!/bin/sh\nexit 0\n");
    site.write("fw.desc", "device_id 28\nname T28\noem Zapro\nversion 28.72.0.1\n"
                          "block type=2 module=installer version=1.0 verify=crc file=install.sh\n"
                          "block type=5 module=rootfs version=3.1 verify=crc size=1500000\n");
    std::string out;
    ASSERT_EQ(runProgram({buildPath("zaprrom"), "build", site.file("fw.desc"), site.file("fw.rom")}, &out), 0) << out;
    ASSERT_EQ(runProgram({buildPath("zaprrom"), "verify", "--root", root.dir(), site.file("fw.rom")}, &out), 0) << out;
    const std::string fromFile = root.read("/tmp/firmware.rom");

    std::string image = readHostFile(site.file("fw.rom"));
    image[image.size() - 10] ^= 0x40;
    site.write("bad.rom", image);
    httpServer http;
    ASSERT_TRUE(http.start(site.path()));
    ASSERT_EQ(runProgram({buildPath("zaprrom"), "verify", "--root", root.dir(), http.url("/fw.rom")}, &out), 0) << out;
    EXPECT_NE(out.find("verified: 1 firmware block(s)"), std::string::npos) << out;
    EXPECT_EQ(root.read("/tmp/firmware.rom"), fromFile);
    EXPECT_EQ(root.read("/tmp/firmware.too"), "#!/bin/sh\nexit 0\n");

    EXPECT_EQ(runProgram({buildPath("zaprrom"), "verify", "--root", root.dir(), http.url("/bad.rom")}, &out), 1);
    EXPECT_NE(out.find("refused: error 22"), std::string::npos) << out;
    EXPECT_EQ(runProgram({buildPath("zaprrom"), "verify", "--root", root.dir(), http.url("/none.rom")}, &out), 1);
    EXPECT_NE(out.find("cannot open"), std::string::npos) << out;
}
