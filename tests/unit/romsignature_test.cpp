// Signed ROM images: the digest the verifier takes while the image streams, in small pieces,
// must be the SHA-256 of the whole file that a stock tool signs; any changed byte of image or
// signature, and any key but a P-256 one, is refused.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "firmware/firmwareUpgrade.h"
#include "firmware/romBuilder.h"
#include "firmware/romSignature.h"
#include "romKeys.h"
#include "romPlans.h"
#include "romReseal.h"
#include "testRoot.h"

namespace {

using namespace romLayout;

// The stage that decides. signatureRefused is reached only when the stream has passed, so it shows
// that the signature, not a checksum, stopped the image.
enum class verdict { installs, streamRefused, signatureRefused };

// EXPECT_EQ on two const char* compares addresses, not text. That works here because equal
// verdicts return the same literal, so compare a result only with another result of this function.
const char* name(verdict v) {
    return v == verdict::installs ? "installs" : v == verdict::streamRefused ? "stream refused" : "signature refused";
}

class romSignatureTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_root.write("/boot/version.xml", "<rom name=\"T28\" OEM=\"Zapro\" version=\"28.71.0.1\">\n</rom>\n");
        m_root.write("/proc/hwversion", "28.0.0.4\n");
        m_root.write("/tmp/.keep", "");
        std::string rootfs(70000, '\0');
        // The i * 13 part repeats every 256 bytes, which alone would make all 1 KiB pieces alike.
        // The i / 251 part moves each byte 4 or 5 steps from the one 1 KiB before it, so a
        // repeated or swapped neighbour changes the digest.
        for (size_t i = 0; i < rootfs.size(); ++i) rootfs[i] = static_cast<char>(i * 13 + i / 251);
        m_strImage = romImageBytes(t28Image({romBlock(2, "installer", "1.0", "#!/bin/sh\nexit 0\n"),
                                             romBlock(0, "kernel", "2.0", std::string(3000, 'k'), 2),
                                             romBlock(5, "rootfs", "3.1", rootfs)}));
        ASSERT_FALSE(m_keys.publicPem.empty());
        m_strSignature = signRomImage(m_keys.privatePem, m_strImage);
        ASSERT_FALSE(m_strSignature.empty());
    }

    // The image as the phone streams it: a data buffer of 1 KiB splits every block.
    verdict stream(const std::string& image, const std::string& signature) {
        m_root.write("/tmp/image.rom", image);
        romFileStream rom("/tmp/image.rom", 256, 1024);
        romImageDigest digest;
        // Attached before anything is read, because the signed digest covers the ROM header too.
        rom.setImageDigest(&digest);
        if (!rom.loadVersionInfo() || !rom.allocBuffers() || !rom.openRomFile("/tmp/firmware.rom") ||
            !rom.openToolFile("/tmp/firmware.too") || !rom.Open())
            return verdict::streamRefused;
        const int rc = rom.streamRom();
        rom.closeFiles();
        if (rc != 0) return verdict::streamRefused;
        std::string error;
        std::unique_ptr<romSignatureKey> key = romSignatureKey::fromPem(m_keys.publicPem, false, error);
        unsigned char value[kRomDigestSize];
        // The order counts: finish fills value before verify reads it. A key that did not load or
        // a digest that did not finish counts as a refused signature.
        return key && digest.finish(value) && key->verify(value, signature) ? verdict::installs
                                                                             : verdict::signatureRefused;
    }

    size_t romHeaderSize() const { return get32(reinterpret_cast<const unsigned char*>(m_strImage.data()) + kRomSizeAt); }

    testRoot m_root;
    romKeyPair m_keys = makeRomKeys();
    std::string m_strImage;
    std::string m_strSignature;
};

}  // namespace

TEST_F(romSignatureTest, TheStreamedDigestIsTheWholeFilesAndEveryChangedByteIsRefused) {
    // The baseline: without it, a broken key or phone root could make refusals below pass for the
    // wrong reason.
    ASSERT_EQ(stream(m_strImage, m_strSignature), verdict::installs);
    struct change {
        const char* name;
        std::function<size_t()> at;  // the byte flipped
        bool reseal;                 // the CRCs and checks made to hold again, as a forger would
        verdict expected;
    };
    const size_t header = romHeaderSize();
    // The first block's total size, its header included, leads to the next block, whose header
    // starts at header + toolTotal.
    const size_t toolTotal = get32(reinterpret_cast<const unsigned char*>(m_strImage.data()) + header + kBlkTotalAt);
    // The image is a little over 73000 bytes and the first two blocks end near 3300, so its middle
    // is rootfs data. That byte is tried twice: with the checks made to hold, the stream passes
    // and the signature refuses; with the checks left alone, the stream refuses first.
    const change cases[] = {
        {"ROM header, field nothing reads", [] { return size_t{0x0C}; }, true, verdict::signatureRefused},
        {"ROM header version", [] { return kRomVersionAt + 3; }, true, verdict::signatureRefused},
        {"block header, field nothing reads", [&] { return header + toolTotal + 0x0C; }, true,
         verdict::signatureRefused},
        {"tool data", [&] { return header + 60 + 5; }, true, verdict::signatureRefused},
        {"block data", [&] { return m_strImage.size() / 2; }, true, verdict::signatureRefused},
        {"last byte", [&] { return m_strImage.size() - 1; }, true, verdict::signatureRefused},
        {"block data, checks left as they were", [&] { return m_strImage.size() / 2; }, false,
         verdict::streamRefused},
    };
    for (const change& c : cases) {
        std::vector<uint8_t> image(m_strImage.begin(), m_strImage.end());
        // Flipped before the reseal, which has to compute the checks over the changed byte.
        image[c.at()] ^= 0x20;
        if (c.reseal) fuzzrom::reseal(image, 7);
        EXPECT_EQ(name(stream(std::string(image.begin(), image.end()), m_strSignature)), name(c.expected)) << c.name;
    }

    const std::string& sig = m_strSignature;
    // One bit changed at the start, middle and end, then wrong lengths: one byte short, one NUL
    // too many, none at all, and one over the limit. The added NUL counts because std::string
    // carries its length.
    const std::vector<std::string> signatures = {
        std::string(1, static_cast<char>(sig[0] ^ 1)) + sig.substr(1),
        sig.substr(0, sig.size() / 2) + static_cast<char>(sig[sig.size() / 2] ^ 0x80) + sig.substr(sig.size() / 2 + 1),
        sig.substr(0, sig.size() - 1) + static_cast<char>(sig.back() ^ 1),
        sig.substr(0, sig.size() - 1),
        sig + '\0',
        "",
        std::string(kRomSignatureMax + 1, '0'),
    };
    for (size_t i = 0; i < signatures.size(); ++i)
        EXPECT_EQ(name(stream(m_strImage, signatures[i])), name(verdict::signatureRefused)) << "signature " << i;
}

TEST_F(romSignatureTest, OnlyTheKeysOwnP256SignatureVerifies) {
    const romKeyPair other = makeRomKeys();
    // The other pair is P-256 as well, so the curve is not what refuses this signature.
    EXPECT_EQ(name(stream(m_strImage, signRomImage(other.privatePem, m_strImage))), name(verdict::signatureRefused));

    struct keyCase {
        const char* name;
        std::string pem;
        bool privateKey;
        const char* error;
    };
    // The message tells two refusals apart: a key that loads but is not P-256, and text that holds
    // no key of the kind asked for.
    const keyCase refused[] = {
        {"P-384", makeRomKeys("P-384").publicPem, false, "not a P-256 key"},
        {"Ed25519", makeRomKeys(nullptr).publicPem, false, "not a P-256 key"},
        {"P-384 private", makeRomKeys("P-384").privatePem, true, "not a P-256 key"},
        {"private key where the public one belongs", m_keys.privatePem, false, "no PEM public key"},
        {"no PEM", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", false, "no PEM public key"},
    };
    for (const keyCase& c : refused) {
        std::string error;
        EXPECT_EQ(romSignatureKey::fromPem(c.pem, c.privateKey, error), nullptr) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }

    // What the tool signs with is what the phone verifies with.
    std::string error, signature;
    auto signer = romSignatureKey::fromPem(m_keys.privatePem, true, error);
    ASSERT_NE(signer, nullptr) << error;
    romImageDigest digest;
    digest.update(m_strImage.data(), m_strImage.size());
    // Only committed bytes reach the result, so without this finish would leave the image out.
    digest.commitBlock();
    unsigned char value[kRomDigestSize];
    ASSERT_TRUE(digest.finish(value));
    ASSERT_TRUE(signer->sign(value, signature));
    EXPECT_EQ(name(stream(m_strImage, signature)), name(verdict::installs));
}

// A block read again (a retry or a resumed stream) counts once: what its cut try added
// before it failed is dropped, and a reset starts the image over.
TEST(romImageDigest, ABlockStartedAgainCountsOnlyItsVerifiedBytes) {
    const std::string header(80, 'h'), block(5000, 'b');
    unsigned char expected[SHA256_DIGEST_LENGTH];
    const std::string whole = header + block;
    SHA256(reinterpret_cast<const unsigned char*>(whole.data()), whole.size(), expected);

    romImageDigest digest;
    digest.update("stale", 5);
    // Without the reset, the next commit would take in the five stale bytes along with the header.
    digest.reset();
    digest.update(header.data(), header.size());
    digest.commitBlock();
    digest.beginBlock();
    digest.update(block.data(), 1234);  // cut here
    // Drops the 1234 bytes added since the last begin, while the committed header stays. The block
    // then comes whole, as 100 + 4900 bytes.
    digest.beginBlock();
    digest.update(block.data(), 100);
    digest.update(block.data() + 100, block.size() - 100);
    digest.commitBlock();
    digest.beginBlock();
    digest.update("after the end", 13);  // never committed
    unsigned char value[kRomDigestSize];
    // finish takes the committed 80 + 5000 bytes and leaves out the 13 of the block still open.
    ASSERT_TRUE(digest.finish(value));
    EXPECT_EQ(std::memcmp(value, expected, sizeof value), 0);
}
