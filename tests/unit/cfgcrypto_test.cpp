/*
 * Checks how downloaded settings files are decrypted, recognised as encrypted, matched to a key
 * and compared with the last applied version. The fixture gives each test a private root, so paths
 * such as /tmp/xxx.cfg and the system.ini settings are files below it. AES, key and MD5 results
 * are compared with values from openssl, python3 or md5sum, whose commands stand beside them. A
 * parser takes the kind of a file from the URL fields, so tests set those before they ask for a
 * key or an MD5 verdict.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>
#include <string>
#include <vector>

#include "autoParser.h"
#include "autoServer.h"
#include "cfgCrypto.h"
#include "privateNetEnv.h"
#include "platform/deviceLib.h"
#include "platform/settings.h"
#include "testClock.h"
#include "testRoot.h"
#include "testSeams.h"

namespace {

// Registered during static initialisation, before main runs the tests; gtest owns the environment
// from then on, so nothing here deletes it.
const auto* g_env = ::testing::AddGlobalTestEnvironment(new privateNetEnv);

const char* const kSystem = "/config/system/system.ini";

std::string hexOf(const unsigned char* data, size_t size) {
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        // High digit first, so 0xdd gives "dd". The unsigned element type keeps the shifted index
        // within 0 to 15.
        text += kHex[data[i] >> 4];
        text += kHex[data[i] & 15];
    }
    return text;
}

std::string bytesOf(const std::string& hex) {
    std::string out;
    // Testing i + 1 stops before a lone last digit and also handles an empty string without the
    // unsigned underflow of size() - 1.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

class cryptoTest : public ::testing::Test {
protected:
    void set(const char* key, const char* value) { kobSetProfileString(kSystem, "AutoProvision", key, value); }
    testRoot m_root;
    testClock m_clock;
};

// printf '#!version:1\na=b\n' | openssl enc -aes-128-ecb -nopad -K 30313233343536373839616263646566 | xxd -p
const char* const kCipherHex = "ddfd4a645c45b40bbfe2058c1030eb2e";
const char* const kKeyText = "0123456789abcdef";

TEST_F(cryptoTest, EncryptionMatchesOpensslAndPadsWithSpaces) {
    unsigned char key[kCfgAesKeySize];
    aesKeyFromText(kKeyText, key);
    std::string cipher;
    // The text is exactly 16 bytes, one block, so the cipher must be one block too: full blocks
    // get no padding block.
    ASSERT_TRUE(encryptConfigData("#!version:1\na=b\n", key, cipher));
    EXPECT_EQ(hexOf(reinterpret_cast<const unsigned char*>(cipher.data()), cipher.size()), kCipherHex);

    // One byte more makes 17, which is filled to 32 with 15 spaces. Decrypting with aesEcb
    // directly shows the padding as it is stored.
    ASSERT_TRUE(encryptConfigData("#!version:1\na=b\nc", key, cipher));
    ASSERT_EQ(cipher.size(), 32u);
    unsigned char plain[32];
    ASSERT_TRUE(aesEcb(key, false, reinterpret_cast<const unsigned char*>(cipher.data()), plain, 32));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(plain), 32), "#!version:1\na=b\nc" + std::string(15, ' '));
}

TEST_F(cryptoTest, DecryptedTextIsOursAloneAndLeavesNoCopy) {
    m_root.write("/tmp/xxx.cfg", bytesOf(kCipherHex));
    unsigned char key[kCfgAesKeySize];
    aesKeyFromText(kKeyText, key);
    ASSERT_TRUE(decryptFile("/tmp/xxx.cfg", key));
    EXPECT_EQ(m_root.read("/tmp/xxx.cfg"), "#!version:1\na=b\n");
    // A working copy under this name would leave the settings readable a second time after the
    // call.
    EXPECT_FALSE(m_root.exists("/tmp/xxx.cfgdecrypt"));
    struct stat st {};
    ASSERT_EQ(::stat(m_root.host("/tmp/xxx.cfg").c_str(), &st), 0);
    // The mask drops the file type bits; what remains must be read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A file of many read buffers, its last one short, decrypts whole with one key schedule.
TEST_F(cryptoTest, LargeFileDecryptsAcrossBuffers) {
    std::string plain = "#!version:1.0.0.1\n";
    // Just over 716800 bytes: with the 262144-byte largest buffer of the next test, that is two
    // full reads and a short third.
    for (int i = 0; plain.size() < 700 * 1024; ++i)
        plain += "account.1.label_" + std::to_string(i) + " = n" + std::to_string(i) + "\n";
    unsigned char key[kCfgAesKeySize];
    aesKeyFromText(kKeyText, key);
    std::string cipher;
    ASSERT_TRUE(encryptConfigData(plain, key, cipher));
    m_root.write("/tmp/xxx.cfg", cipher);
    ASSERT_TRUE(decryptFile("/tmp/xxx.cfg", key));
    // Decryption keeps the padding spaces, so the expected text needs the same 0 to 15 of them.
    plain.append(cipher.size() - plain.size(), ' ');
    EXPECT_EQ(m_root.read("/tmp/xxx.cfg"), plain);
}

// The read buffer follows the file's size up to its largest: files of one block and of
// sizes around the largest buffer decrypt whole.
TEST_F(cryptoTest, FilesAroundTheBufferSizeDecryptWhole) {
    unsigned char key[kCfgAesKeySize];
    aesKeyFromText(kKeyText, key);
    const size_t largest = 16384 * kCfgAesBlock;
    // One block, then one block below the largest buffer, exactly that buffer, and one block above
    // it, which needs a second read of 16 bytes.
    for (size_t size : {size_t{16}, largest - 16, largest, largest + 16}) {
        SCOPED_TRACE(size);
        std::string plain = "#!version:1\n";
        // Filling after the #!version: line keeps the header with which each successfully
        // decrypted text in these tests begins.
        plain.resize(size, 'x');
        std::string cipher;
        ASSERT_TRUE(encryptConfigData(plain, key, cipher));
        // Each size is a multiple of 16, so no spaces are added and the result can be compared
        // with plain as it stands.
        ASSERT_EQ(cipher.size(), size);
        m_root.write("/tmp/xxx.cfg", cipher);
        ASSERT_TRUE(decryptFile("/tmp/xxx.cfg", key));
        EXPECT_EQ(m_root.read("/tmp/xxx.cfg"), plain);
    }
}

TEST_F(cryptoTest, CutOffCiphertextIsRefusedWhole) {
    // A download cut inside a block: the tail would decrypt to garbage settings.
    const std::string cut = bytesOf(kCipherHex) + "tail5";
    // 16 bytes of good ciphertext and 5 more make 21, which is not a whole number of blocks.
    m_root.write("/tmp/xxx.cfg", cut);
    unsigned char key[kCfgAesKeySize];
    aesKeyFromText(kKeyText, key);
    EXPECT_FALSE(decryptFile("/tmp/xxx.cfg", key));
    EXPECT_EQ(m_root.read("/tmp/xxx.cfg"), cut);
    EXPECT_FALSE(m_root.exists("/tmp/xxx.cfgdecrypt"));
}

TEST_F(cryptoTest, WrongKeyLeavesTheFileAsItWas) {
    unsigned char key[kCfgAesKeySize];
    aesKeyFromText(kKeyText, key);
    std::string cipher;
    ASSERT_TRUE(encryptConfigData("#!version:1\naccount.1.label=Alice\n", key, cipher));
    m_root.write("/tmp/xxx.cfg", cipher);
    // The key buffer is reused, so this must come after the encryption above.
    aesKeyFromText("not the key", key);
    // AES without padding or a tag decrypts under any key without an error, so the refusal has to
    // come from the decrypted content.
    EXPECT_FALSE(decryptFile("/tmp/xxx.cfg", key));
    EXPECT_EQ(m_root.read("/tmp/xxx.cfg"), cipher);
    EXPECT_FALSE(m_root.exists("/tmp/xxx.cfgdecrypt"));
    EXPECT_FALSE(decryptFile("/tmp/missing.cfg", key));
}

TEST_F(cryptoTest, EncryptedFileIsToldByItsFirstBytes) {
    const std::string bom = "\xEF\xBB\xBF";
    // Joined at run time because a literal 'a' right after \x9a would be read as another digit of
    // the escape. Its 30 bytes also lift the contents it is added to above the 23-byte minimum.
    const std::string pad(30, 'a');
    struct encCase {
        const char* name;
        std::string content;
        bool encrypted;
    };
    // The first telling byte decides: a high byte means encrypted, a '#' or ';' before it means a
    // plain comment. A leading BOM is skipped, though its own bytes are high. In the last case the
    // high byte sits at offset 20, too late to count.
    const std::vector<encCase> cases = {
        {"shorter than 23 bytes", "\xff\xfe\xfd", false},
        {"ascii", pad, false},
        {"high byte first", "\x9a" + pad, true},
        {"hash before high byte", " \t\r#\x9a" + pad, false},
        {"semicolon before high byte", ";\x9a" + pad, false},
        {"high byte before hash", "ab\x9a#" + pad, true},
        {"bom then high byte", bom + "\x9a" + pad, true},
        {"bom then comment", bom + "#\x9a" + pad, false},
        {"high byte after 20 bytes", std::string(20, 'x') + "\x9a" + pad, false},
    };
    for (const encCase& c : cases) {
        SCOPED_TRACE(c.name);
        m_root.write("/tmp/f", c.content);
        EXPECT_EQ(isEncryptedFile("/tmp/f"), c.encrypted);
    }
    EXPECT_FALSE(isEncryptedFile("/tmp/none"));
}

TEST_F(cryptoTest, PlainFilesAreAllowedOnlyWithoutAKey) {
    const char* unset = nullptr;
    struct plainCase {
        const char* mode;
        const char* security;
        const char* macKey;
        const char* comKey;
        bool allowed;
    };
    // Mode 0 allows plain files whatever the keys are. In mode 1 with security 0, one real key
    // such as "m" or "c" is enough to refuse them, while the long placeholder counts as no key in
    // either setting.
    const std::vector<plainCase> cases = {
        {"0", "1", "m", "c", true},
        {"1", "0", unset, "", true},
        {"1", "0", unset, "c", false},
        {"1", "0", "", "", true},
        {"1", "0", "m", "", false},
        {"1", "0", "Tg5kWq2ZbN8rHs4VdLm0Pw==", "", true},
        {"1", "0", "Tg5kWq2ZbN8rHs4VdLm0Pw==", "Tg5kWq2ZbN8rHs4VdLm0Pw==", true},
        {"1", "1", unset, "", false},
        {"2", "2", unset, "", false},
    };
    for (const plainCase& c : cases) {
        // A new root for each case: the second one leaves strKeyAES16MAC alone and would otherwise
        // still find the "m" of the first, which forbids plain files.
        testRoot root;
        SCOPED_TRACE(std::string(c.mode) + "/" + c.security + "/" + (c.macKey ? c.macKey : "unset") + "/" + c.comKey);
        set("UpdateFileMode", c.mode);
        set("decrypt_cfg_use_security_file", c.security);
        // A null pointer leaves the setting as a new root has it, which is a different case from
        // storing an empty string.
        if (c.macKey) set("strKeyAES16MAC", c.macKey);
        set("strKeyAES16", c.comKey);
        EXPECT_EQ(plainFileAllowed(), c.allowed);
        root.write("/tmp/xxx.cfg", "#!version:1\n");
        autoParser parser;
        // The file is plain text, so there is nothing to decrypt and the parser's answer must
        // equal the rule checked above.
        EXPECT_EQ(parser.decryptIfNeeded("/tmp/xxx.cfg"), c.allowed);
    }
}

TEST_F(cryptoTest, KeyChoiceFollowsFileKindOverridesAndSettings) {
    if (!privateNetEnv::ready()) GTEST_SKIP() << "no private network";
    const std::string macUrl = "http://s/020000000001.cfg";
    struct keyCase {
        const char* name;
        bool mac;
        const char* infoCom;
        const char* infoMac;
        const char* setCom;
        const char* setMac;  // nullptr: the factory placeholder
        std::string expected;
    };
    // A MAC file tries infoMac, infoCom, the MAC setting, then the common setting, and the first
    // non-empty one wins; a common file tries just infoCom and the common setting. The placeholder
    // is used as a key here, although the rule for plain files counts it as none. Keys are cut to
    // 16 characters, so the 20 of "ABCDEFGHIJKLMNOPQRST" end at P.
    const std::vector<keyCase> cases = {
        {"common from setting", false, "", "", "ComKey", nullptr, "ComKey"},
        {"common override wins", false, "InfoCom", "InfoMac", "ComKey", "MacKey", "InfoCom"},
        {"mac setting", true, "", "", "ComKey", "MacKey", "MacKey"},
        {"mac placeholder is a key", true, "", "", "ComKey", nullptr, "Tg5kWq2ZbN8rHs4V"},
        {"empty mac falls back", true, "", "", "ComKey", "", "ComKey"},
        {"mac override first", true, "InfoCom", "InfoMac", "ComKey", "MacKey", "InfoMac"},
        {"common override for mac", true, "InfoCom", "", "ComKey", "MacKey", "InfoCom"},
        {"long key is cut", false, "", "", "ABCDEFGHIJKLMNOPQRST", nullptr, "ABCDEFGHIJKLMNOP"},
        {"long override is cut", false, "0123456789012345678901234567890123", "", "", nullptr, "0123456789012345"},
        {"no key is zeros", false, "", "", "", nullptr, ""},
    };
    for (const keyCase& c : cases) {
        testRoot root;
        SCOPED_TRACE(c.name);
        set("strKeyAES16", c.setCom);
        if (c.setMac) set("strKeyAES16MAC", c.setMac);
        ZaproInfo info{};
        // The zeroed struct and the size minus one keep a terminating zero even when the override
        // fills its field.
        std::strncpy(info.comAesKey, c.infoCom, sizeof(info.comAesKey) - 1);
        std::strncpy(info.macAesKey, c.infoMac, sizeof(info.macAesKey) - 1);
        autoParser parser(&info);
        parser.m_strUrl = c.mac ? macUrl : "http://s/common.cfg";
        unsigned char key[kCfgAesKeySize], expected[kCfgAesKeySize];
        ASSERT_TRUE(parser.getAesKey(key));
        // Both sides go through aesKeyFromText, so this checks which key is chosen and where it is
        // cut, not how text becomes key bytes.
        aesKeyFromText(c.expected, expected);
        EXPECT_EQ(hexOf(key, 16), hexOf(expected, 16));
    }
}

TEST_F(cryptoTest, DeviceKeyMixesMacAndRandomData) {
    if (!privateNetEnv::ready()) GTEST_SKIP() << "no private network";
    // Writes the file directly rather than through the settings calls, hence the reset at the end.
    // A failed ASSERT leaves just this lambda, not the test.
    auto storeRandom = [&](const char* file, const char* random) {
        char stored[kPwDataSize] = {};
        ASSERT_EQ(pw_data_encrypt(random, stored), 0);
        m_root.write(file, std::string("[sn]\nsn=") + stored + "\n");
        settingsSeamReset();
    };
    unsigned char key[kCfgAesKeySize];
    EXPECT_FALSE(deriveMacKey(key));  // no random data at all

    // python3: base64 index of each of "020000000001\0\0\0\0" XOR "AbCdEfGh12345678", reversed
    storeRandom("/phone/config/hxPhone/ADVnumber.cfg", "AbCdEfGh12345678");
    ASSERT_TRUE(deriveMacKey(key));
    // Last byte: '0' has index 52 and 'A' has 0, and 52 XOR 0 is 0x34. First byte: the zero
    // padding counts as 0 and '8' has index 60, giving 0x3c.
    EXPECT_EQ(hexOf(key, 16), "3c3b3a390d03020115322b3029362d34");

    // '-' has no index in the standard base64 alphabet. The good file from before is still in
    // place, so the failure also shows that this path is preferred to the hxPhone one.
    storeRandom("/phone/config/ADVnumber.cfg", "AbCd-fGh12345678");
    EXPECT_FALSE(deriveMacKey(key));

    kobSetProfileInt(kSystem, "AutoProvision", "use_build_in_aes_key_16_mac", 1);
    autoParser parser;
    parser.m_strUrl = "http://s/020000000001.cfg";
    // With the built-in key switched on, a failed derivation fails the whole choice; no configured
    // key takes its place.
    EXPECT_FALSE(parser.getAesKey(key));
}

TEST_F(cryptoTest, SecurityFileOfTenBytesIsPaddedBeforeDecryption) {
    // printf '0123456789      ' | openssl enc -d -aes-128-ecb -nopad -K $(printf Rm7QwZt2LpVx9HcB | xxd -p) | xxd -p
    m_root.write("/tmp/srv/phone.cfg.d/y0000_Security.enc", "0123456789");
    autoParser parser;
    // The name to fetch is this path plus _Security.enc. Cutting at the last '.' of the whole path
    // would drop "d/y0000" and look for phone.cfg_Security.enc instead.
    parser.m_strFileUrl = "/tmp/srv/phone.cfg.d/y0000";  // no extension: only a '.' of the file name is cut
    unsigned char key[kCfgAesKeySize];
    ASSERT_TRUE(parser.fetchSecurityKey(key));
    EXPECT_EQ(hexOf(key, 16), "3f3e5c94715410d6d1016570f3613648");
    EXPECT_FALSE(m_root.exists("/tmp/Security.enc"));

    // printf 'FileKey123456789' | openssl enc -aes-128-ecb -nopad -K $(printf Rm7QwZt2LpVx9HcB | xxd -p) | xxd -p
    unsigned char fileKey[kCfgAesKeySize];
    aesKeyFromText("FileKey123456789", fileKey);
    std::string security;
    // The opposite direction to fetchSecurityKey: the 16 characters of the key are one block,
    // encrypted without padding.
    ASSERT_TRUE(makeSecurityFileData(fileKey, defaultSecurityFileKey(), security));
    EXPECT_EQ(security, bytesOf("bb98b13b75276e909a513c898948bd2c"));
}

TEST_F(cryptoTest, Md5OfFileMatchesMd5sum) {
    m_root.write("/tmp/abc", "abc");  // printf abc | md5sum
    EXPECT_EQ(md5OfFile("/tmp/abc"), "900150983cd24fb0d6963f7d28e17f72");
    // 5000 bytes are 78 MD5 blocks of 64 and 8 bytes over, so the end of the file is a partial
    // block.
    m_root.write("/tmp/big", std::string(5000, 'z'));  // head -c 5000 /dev/zero | tr '\0' z | md5sum
    EXPECT_EQ(md5OfFile("/tmp/big"), "3e7746d2fe3b1b70e2dd3280bb2ad9ff");
    // A missing file gives an empty string, which differs from the MD5 of an empty file.
    EXPECT_EQ(md5OfFile("/tmp/none"), "");
}

TEST_F(cryptoTest, Md5RecordsTrackEachFileKind) {
    if (!privateNetEnv::ready()) GTEST_SKIP() << "no private network";
    m_root.write("/tmp/xxx.cfg", "abc");
    autoParser parser;
    parser.m_strUrl = parser.m_strFileUrl = "http://s/common.cfg";
    kobSetRegistryString(kSystem, "OLD_VER", "MD5_MAC_CFG", "old");
    EXPECT_TRUE(parser.isMd5Changed("/tmp/xxx.cfg"));
    // Nothing is written before the file's settings are: a cut applies it again.
    EXPECT_EQ(kobGetProfileString(kSystem, "OLD_VER", "MD5_CFG", ""), "");
    EXPECT_TRUE(parser.isMd5Changed("/tmp/xxx.cfg"));
    parser.commitMd5();
    EXPECT_EQ(kobGetProfileString(kSystem, "OLD_VER", "MD5_CFG", ""), "900150983cd24fb0d6963f7d28e17f72");
    // Committing the common file empties the MAC file's record, so the MAC file is applied again
    // on top of it. The default "none" tells an emptied record from an absent one.
    EXPECT_EQ(kobGetProfileString(kSystem, "OLD_VER", "MD5_MAC_CFG", "none"), "");
    EXPECT_FALSE(parser.isMd5Changed("/tmp/xxx.cfg"));

    parser.m_strUrl = parser.m_strFileUrl = "http://s/020000000001.cfg";
    EXPECT_TRUE(parser.isMd5Changed("/tmp/xxx.cfg"));
    parser.commitMd5();
    EXPECT_FALSE(parser.isMd5Changed("/tmp/xxx.cfg"));
    // The reverse does not hold: committing the MAC file leaves the common record alone.
    EXPECT_EQ(kobGetProfileString(kSystem, "OLD_VER", "MD5_CFG", ""), "900150983cd24fb0d6963f7d28e17f72");

    parser.m_strUrl = parser.m_strFileUrl = "/data/020000000001-local.cfg";
    // Both records hold this very MD5 by now, so a true result shows that a -local.cfg file is
    // compared with neither.
    EXPECT_TRUE(parser.isMd5Changed("/tmp/xxx.cfg"));
    EXPECT_TRUE(parser.isMd5Changed("/tmp/xxx.cfg"));

    parser.m_strUrl = parser.m_strFileUrl = "http://s/common.cfg";
    // A file that cannot be read is reported as unchanged, and its empty MD5 must not replace the
    // record.
    EXPECT_FALSE(parser.isMd5Changed("/tmp/missing.cfg"));
    EXPECT_EQ(kobGetProfileString(kSystem, "OLD_VER", "MD5_CFG", ""), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
