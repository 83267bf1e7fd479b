/*
 * Runs the zaprcfg program as a child process on files in a temporary root and judges it by exit
 * status, printed text and the files it leaves behind. One test encrypts the same text with an
 * unsuitable and a suitable key; the other checks what a settings listing may show.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "cfgCrypto.h"
#include "cipherKeys.h"
#include "process.h"
#include "testRoot.h"

namespace {

class zaprcfgTest : public ::testing::Test {
protected:
    std::string file(const std::string& name) { return m_root.host("/" + name); }
    testRoot m_root;
};

TEST_F(zaprcfgTest, EncryptRefusesAKeyWhoseOutputThePhoneWouldMisread) {
    const std::string plain = "#!version:1.0.0.1\naccount.1.label=Desk\n";
    // The key is found for exactly this text, so changing plain means searching again; an empty
    // result would make the refusal below meaningless.
    std::string bad = misreadKey(plain);
    ASSERT_FALSE(bad.empty());
    m_root.write("/plain.cfg", plain);
    m_root.write("/bad.key", bad + "\n");
    m_root.write("/good.key", "0123456789abcdef\n");
    std::string out;
    EXPECT_EQ(runProgram({buildPath("zaprcfg"), "encrypt", "--key-file", file("bad.key"), "--no-security-file",
                          file("plain.cfg"), file("out.cfg")},
                         &out),
              1);
    EXPECT_NE(out.find("plain file"), std::string::npos) << out;
    // A refusal must also leave no output file behind, since a phone would take it for plain text.
    EXPECT_FALSE(m_root.exists("/out.cfg"));
    EXPECT_EQ(runProgram({buildPath("zaprcfg"), "encrypt", "--key-file", file("good.key"), "--no-security-file",
                          file("plain.cfg"), file("out.cfg")},
                         &out),
              0)
        << out;
}

TEST_F(zaprcfgTest, CheckMasksPinsAndPasswordsButNotLookalikes) {
    m_root.write("/site.cfg",
                 "#!version:1.0.0.1\nlock.unlock_pin=864209\naccount.1.password=Pa55-word\n"
                 "account.1.label=pinger\n");
    std::string out;
    ASSERT_EQ(runProgram({buildPath("zaprcfg"), "check", "--map", sourcePath("resources/zaproTranslator.xml"),
                          file("site.cfg")},
                         &out),
              0)
        << out;
    EXPECT_EQ(out.find("864209"), std::string::npos) << out;
    EXPECT_EQ(out.find("Pa55-word"), std::string::npos) << out;
    // "pinger" contains "pin" but sits in a label, so masking has to go by the setting's name and
    // not by its value.
    EXPECT_NE(out.find("pinger"), std::string::npos) << out;
}

}  // namespace
