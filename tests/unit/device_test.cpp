/*
 * Exercises the password cipher, the clock, MAC address and network type lookups, and the two
 * functions that decide where a phone path may lead. The tests that need files create a testRoot,
 * which becomes the phone root, so paths such as /config/.pwkey resolve inside a fresh directory.
 * The cipher keeps its key in that root, which ties a sealed text to the root it was made under.
 * The clock override belongs to the process instead, so the test that changes it has to put it
 * back.
 */
#include "platform/devactions.h"
#include "platform/deviceLib.h"
#include "platform/root.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "testRoot.h"

namespace {

// Returns the output buffer as a C string, so a refused text comes back empty and rc tells what
// happened.
std::string encrypt(const std::string& text, int* rc = nullptr) {
    char out[kPwDataSize] = {0};
    int result = pw_data_encrypt(text.c_str(), out);
    if (rc) *rc = result;
    return out;
}

// An empty result is ambiguous: a sealed empty password gives "" with rc 0, while a refused text
// gives "" with rc -1. Pass rc where the difference matters.
std::string decrypt(const std::string& text, int* rc = nullptr) {
    char out[kPwDataSize] = {0};
    int result = pw_data_decrypt(text.c_str(), out);
    if (rc) *rc = result;
    return out;
}

}  // namespace

TEST(PasswordCipher, RoundTripsTextsUpToTheBufferBound) {
    testRoot root;
    // 89 bytes is the longest text whose sealed form (nonce, text, tag in base64) fits 160.
    for (const std::string& text : {std::string(), std::string("secret"), std::string("p@ss w0rd:\"x\""),
                                    std::string(89, 'x')}) {
        int rc = -1;
        std::string sealed = encrypt(text, &rc);
        ASSERT_EQ(rc, 0) << text;
        // Strictly less, because the terminating NUL needs the last of the 160 bytes: 159
        // characters at most.
        EXPECT_LT(sealed.size(), static_cast<size_t>(kPwDataSize));
        // Searching for an empty string succeeds at position 0, so the check for leaked plain text
        // would fail on the empty password.
        if (!text.empty()) {
            EXPECT_EQ(sealed.find(text), std::string::npos);
        }
        EXPECT_EQ(decrypt(sealed, &rc), text);
        EXPECT_EQ(rc, 0);
    }
    // A fresh nonce each time: the same password never gives the same stored text.
    EXPECT_NE(encrypt("same"), encrypt("same"));
}

TEST(PasswordCipher, RefusesTextThatDoesNotFit) {
    testRoot root;
    char out[kPwDataSize];
    // Filled with a non-zero byte so that the '\0' found below must have been written by the
    // refused call.
    std::memset(out, 'z', sizeof(out));
    EXPECT_EQ(pw_data_encrypt(std::string(90, 'x').c_str(), out), -1);
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(pw_data_encrypt(nullptr, out), -1);
    // 200 characters are more than a 160-byte buffer can hold, so no sealed text is this long.
    EXPECT_EQ(pw_data_decrypt(std::string(200, 'A').c_str(), out), -1);
    EXPECT_EQ(out[0], '\0');
}

TEST(PasswordCipher, RefusesTamperedOrForeignData) {
    testRoot root;
    std::string sealed = encrypt("hunter2");
    ASSERT_FALSE(sealed.empty());

    std::string flipped = sealed;
    // Picks a replacement that surely differs from the character there: an 'A' becomes 'B',
    // anything else becomes 'A'. Both belong to the base64 alphabet, so the text still decodes and
    // it is the tag that has to catch the change.
    flipped[sealed.size() / 2] = flipped[sealed.size() / 2] == 'A' ? 'B' : 'A';
    // Four characters are one whole base64 group, so the length stays a multiple of four and the
    // loss shows up as missing bytes, not as broken encoding.
    std::string shortened = sealed.substr(0, sealed.size() - 4);
    for (const std::string& bad : {flipped, shortened, std::string("hunter2"), std::string("!!!!"), std::string()}) {
        // Starts at 0 so that the -1 expected below has to come from the call.
        int rc = 0;
        EXPECT_EQ(decrypt(bad, &rc), "") << bad;
        EXPECT_EQ(rc, -1) << bad;
    }

    // Another phone (another key) cannot read it.
    testRoot other;
    // The second testRoot is the phone root from here on, and it holds no key file from the first.
    int rc = 0;
    EXPECT_EQ(decrypt(sealed, &rc), "");
    EXPECT_EQ(rc, -1);
}

TEST(PasswordCipher, KeyIsCreatedOnceAndPrivate) {
    testRoot root;
    ASSERT_FALSE(root.exists("/config/.pwkey"));
    std::string sealed = encrypt("abc");
    ASSERT_TRUE(root.exists("/config/.pwkey"));
    struct stat st {};
    ASSERT_EQ(::stat(root.host("/config/.pwkey").c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    // Compares the key bytes around a second encryption. A new key here would make the text sealed
    // earlier unreadable.
    std::string key = root.read("/config/.pwkey");
    encrypt("def");
    EXPECT_EQ(root.read("/config/.pwkey"), key);
    EXPECT_EQ(decrypt(sealed), "abc");

    // A key of the wrong size is not silently replaced (that would lose every password).
    root.write("/config/.pwkey", "short");
    // The five bytes of "short" stand where 32 are required: encryption must fail and leave the
    // file as it is.
    int rc = 0;
    encrypt("abc", &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(root.read("/config/.pwkey"), "short");
}

TEST(DeviceLibrary, TrustedTimeOverrides) {
    netSetTrustedTimeOverride(0);
    EXPECT_EQ(netIsTrustedLocalTime(), 0);
    netSetTrustedTimeOverride(1);
    EXPECT_EQ(netIsTrustedLocalTime(), 1);
    // The override outlasts this test, so it is left at -1 instead of a fixed answer for the tests
    // that follow.
    netSetTrustedTimeOverride(-1);
}

TEST(DeviceLibrary, TrustedTimeFileWinsOnTheHostOnly) {
    // A device never lets a file in /tmp vouch for its clock.
    if (devActionsAreReal()) GTEST_SKIP() << "device build";
    testRoot root;
    root.write("/tmp/.clock_trusted", "0\n");
    EXPECT_EQ(netIsTrustedLocalTime(), 0);
    root.write("/tmp/.clock_trusted", "1\n");
    // Accepts any non-zero answer, where the override test above asks for exactly 1.
    EXPECT_NE(netIsTrustedLocalTime(), 0);
}

TEST(DeviceLibrary, MacFileWinsOnTheHostOnly) {
    if (devActionsAreReal()) GTEST_SKIP() << "device build";
    testRoot root;
    // Read before /tmp/.mac exists, this is the answer expected again whenever the file's text is
    // rejected.
    const std::string own = netGetMACText(0, 0);
    // The leading blank, the colons, the mixed case and the newline must all disappear. The second
    // argument then selects lower case (0) or upper case (1).
    root.write("/tmp/.mac", " 0A:1b:2C:3d:4E:5f\n");
    EXPECT_EQ(std::string(netGetMACText(0, 0)), "0a1b2c3d4e5f");
    EXPECT_EQ(std::string(netGetMACText(0, 1)), "0A1B2C3D4E5F");
    // Eleven digits, thirteen digits, a letter that is not hexadecimal, dashes for separators, and
    // nothing at all.
    for (const char* bad : {"0a1b2c3d4e5", "0a1b2c3d4e5f0", "0a1b2c3d4e5g", "0a-1b-2c-3d-4e-5f", ""}) {
        root.write("/tmp/.mac", bad);
        EXPECT_EQ(std::string(netGetMACText(0, 0)), own) << bad;
    }
}

TEST(DeviceLibrary, NetworkTypeFromSystemSettings) {
    testRoot root;
    EXPECT_EQ(netGetNetworkType(), 0);
    // Written after the first call, so the second call must notice the new file without any reset
    // in between.
    root.write("/config/system/system.ini", "[Network]\nnType = 2\n");
    EXPECT_EQ(netGetNetworkType(), 2);
}

// Of /proc only what the service reads is the kernel's; a way to another process's root,
// working directory or descriptors maps to nothing.
TEST(PhonePaths, ProcReachesTheKernelOnlyForWhatTheServiceReads) {
    testRoot root;
    // An empty mapping means the path is refused. The entries with "..", "." or a doubled slash
    // spell forbidden targets in another way, so a check on plain prefixes such as /proc/net/
    // would let some through.
    struct {
        const char* path;
        const char* mapped;  // "@" for the phone root's file of that name
    } cases[] = {
        {"/proc", "/proc"},
        {"/proc/net/dev", "/proc/net/dev"},
        {"/proc/net/if_inet6", "/proc/net/if_inet6"},
        {"/proc/42", "/proc/42"},
        {"/proc/42/cmdline", "/proc/42/cmdline"},
        {"/proc/42/stat", "/proc/42/stat"},
        {"/proc/hwversion", "@"},
        {"/config/system/system.ini", "@"},
        {"/proc/self/root/etc/passwd", ""},
        {"/proc/1/cwd/etc/passwd", ""},
        {"/proc/42/root", ""},
        {"/proc/self/fd/3", ""},
        {"/proc/42/exe", ""},
        {"/proc/net/../self/root/etc", ""},
        {"/proc/42/./cwd", ""},
        {"/proc//self/root", ""},
        {"/proc/net/dev/x", ""},
    };
    for (const auto& c : cases) {
        const std::string want = std::string(c.mapped) == "@" ? root.host(c.path) : c.mapped;
        EXPECT_EQ(phonePath(c.path), want) << c.path;
    }
}

// A file URL may read only the phone's own files, links followed.
TEST(PhonePaths, LocalFilesOnlyBelowThePhonesOwnDirectories) {
    testRoot root;
    root.write("/tmp/a.cfg", "x");
    root.write("/config/b.cfg", "x");
    root.write("/data/c.cfg", "x");
    ASSERT_EQ(::symlink("/etc/passwd", root.host("/tmp/out").c_str()), 0);
    // This link stays inside the phone root but ends in /data, which is not open to file URLs, so
    // staying below the root is not enough.
    ASSERT_EQ(::symlink(root.host("/data/c.cfg").c_str(), root.host("/tmp/data").c_str()), 0);
    ASSERT_EQ(::symlink(root.host("/config/b.cfg").c_str(), root.host("/config/in").c_str()), 0);
    // Spelling counts too: "/tmp/./a.cfg" names a permitted file yet is refused, as are a relative
    // path and the directory itself.
    struct {
        const char* path;
        bool allowed;
    } cases[] = {
        {"/tmp/a.cfg", true},         {"/config/b.cfg", true},     {"/config/in", true},
        {"/phone/missing.cfg", true},  // the open reports it
        {"/data/c.cfg", false},       {"/etc/passwd", false},      {"/tmp/out", false},
        {"/tmp/data", false},         {"/tmp/../etc/passwd", false}, {"/tmp/./a.cfg", false},
        {"/proc/self/root/etc/passwd", false}, {"/proc/self/fd/0", false}, {"tmp/a.cfg", false},
        {"/tmp", false},
    };
    for (const auto& c : cases) EXPECT_EQ(localFileAllowed(c.path), c.allowed) << c.path;
}
