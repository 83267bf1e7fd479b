// The image tool verifies an image from a URL as the phone downloads it: the same files as
// from a local copy, and the same refusal of a damaged image.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

#include "process.h"
#include "romKeys.h"
#include "servers.h"
#include "testRoot.h"

namespace {

// A phone root of the T28 and, in site, fw.rom built for it by zaprrom.
void buildT28Image(const testRoot& root, const tempDir& site) {
    root.write("/boot/version.xml", "<rom name=\"T28\" OEM=\"Zapro\" version=\"28.71.0.1\">\n</rom>\n");
    root.write("/proc/hwversion", "28.0.0.4\n");
    site.write("install.sh", "#!/bin/sh\nexit 0\n");
    site.write("fw.desc", "device_id 28\nname T28\noem Zapro\nversion 28.72.0.1\n"
                          "block type=2 module=installer version=1.0 verify=crc file=install.sh\n"
                          "block type=5 module=rootfs version=3.1 verify=crc size=1500000\n");
    std::string out;
    ASSERT_EQ(runProgram({buildPath("zaprrom"), "build", site.file("fw.desc"), site.file("fw.rom")}, &out), 0) << out;
}

}  // namespace

TEST(ZaprromTool, VerifiesAnImageAtAUrlLikeItsLocalCopy) {
    testRoot root;
    tempDir site;
    ASSERT_NO_FATAL_FAILURE(buildT28Image(root, site));
    std::string out;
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

// zaprrom signs as a stock tool does and verifies, from a file or a URL, as the phone does.
TEST(ZaprromTool, SignsAndVerifiesTheSignatureBesideTheImage) {
    testRoot root;
    tempDir site;
    ASSERT_NO_FATAL_FAILURE(buildT28Image(root, site));
    const romKeyPair keys = makeRomKeys(), other = makeRomKeys();
    site.write("k.pem", keys.privatePem);
    site.write("pub.pem", keys.publicPem);
    site.write("other.pem", other.publicPem);
    const std::string zaprrom = buildPath("zaprrom");
    std::string out;
    ASSERT_EQ(runProgram({zaprrom, "sign", "--key", site.file("k.pem"), site.file("fw.rom")}, &out), 0) << out;
    ASSERT_EQ(runProgram({"/usr/bin/openssl", "dgst", "-sha256", "-verify", site.file("pub.pem"), "-signature",
                          site.file("fw.rom.sig"), site.file("fw.rom")}, &out), 0) << out;
    httpServer http;
    ASSERT_TRUE(http.start(site.path()));
    for (const std::string& image : {site.file("fw.rom"), http.url("/fw.rom")}) {
        ASSERT_EQ(runProgram({zaprrom, "verify", "--pubkey", site.file("pub.pem"), "--root", root.dir(), image}, &out), 0)
            << image << out;
        EXPECT_NE(out.find("signature: verified by "), std::string::npos) << out;
        EXPECT_EQ(runProgram({zaprrom, "verify", "--pubkey", site.file("other.pem"), "--root", root.dir(), image}, &out), 1);
        EXPECT_NE(out.find("refused: error 41 (signature missing or not made by the key)"), std::string::npos) << out;
    }
    ::unlink(site.file("fw.rom.sig").c_str());
    EXPECT_EQ(runProgram({zaprrom, "verify", "--pubkey", site.file("pub.pem"), "--root", root.dir(), http.url("/fw.rom")}, &out), 1);
    EXPECT_NE(out.find(".sig missing"), std::string::npos) << out;

    // A private key of another curve, or an image with bytes its header does not count, is
    // not signed: the phone could never verify it.
    site.write("k384.pem", makeRomKeys("P-384").privatePem);
    EXPECT_EQ(runProgram({zaprrom, "sign", "--key", site.file("k384.pem"), site.file("fw.rom")}, &out), 1);
    EXPECT_NE(out.find("not a P-256 key"), std::string::npos) << out;
    site.write("long.rom", readHostFile(site.file("fw.rom")) + "x");
    EXPECT_EQ(runProgram({zaprrom, "sign", "--key", site.file("k.pem"), site.file("long.rom")}, &out), 1);
    EXPECT_NE(out.find("not a whole ROM image"), std::string::npos) << out;
    EXPECT_EQ(::access(site.file("long.rom.sig").c_str(), F_OK), -1);
}

// Verifying a file starts without libcurl and the libraries it pulls in; a URL goes to the
// tool beside it that has them (the test above verifies one through it).
TEST(ZaprromTool, StartsWithoutTheTransferAndCryptoLibraries) {
    std::string out;
    // The loader lists what a program loads and stops before it runs.
    const std::vector<std::string> listOnly{"LD_TRACE_LOADED_OBJECTS=1"};
    ASSERT_EQ(runProgram({buildPath("zaprrom"), "--help"}, &out, 20000, listOnly), 0) << out;
    EXPECT_NE(out.find("libz"), std::string::npos) << out;
    EXPECT_EQ(out.find("libcrypto"), std::string::npos) << out;
    EXPECT_EQ(out.find("libcurl"), std::string::npos) << out;
    ASSERT_EQ(runProgram({buildPath("zaprrom-net"), "--help"}, &out, 20000, listOnly), 0) << out;
    EXPECT_NE(out.find("libcurl"), std::string::npos) << out;
}
