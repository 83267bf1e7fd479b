#pragma once
#include <cstddef>
#include <memory>
#include <string>

// AES-128 (ECB, no padding removal) and MD5 of configuration files, and the device-side
// key material. Paths are phone paths. Key bytes and device random data never reach a log.

constexpr int kCfgAesKeySize = 16;
constexpr int kCfgAesBlock = 16;
// Factory value of the MAC-file key setting: stands for "no key of its own".
constexpr const char* kCfgMacKeyPlaceholder = "Tg5kWq2ZbN8rHs4VdLm0Pw==";

// Plain unless the first bytes after a byte order mark hold a byte >= 0x80 before any
// ';' or '#'.
bool isEncryptedFile(const char* path);
// The same test on the first bytes of a file's content (at least 23 of them are read).
bool looksEncrypted(const unsigned char* head, size_t size);
// An unencrypted file may be applied under the current settings.
bool plainFileAllowed();

// Key text to the 16 bytes handed to AES: cut at 16, zero-padded.
void aesKeyFromText(const std::string& text, unsigned char key[kCfgAesKeySize]);
// ECB over whole blocks (len a multiple of 16); false on an OpenSSL failure.
bool aesEcb(const unsigned char key[kCfgAesKeySize], bool bEncrypt, const unsigned char* in,
            unsigned char* out, size_t len);

// The device random data (16 characters), kept encrypted in the phone's product files.
bool readRandomData(std::string& out);
// The device-derived key of MAC-specific files; false when the random data is unusable.
bool deriveMacKey(unsigned char key[kCfgAesKeySize]);
// Product key with which "_Security.enc" files are encrypted (a setting, read each time),
// and the value the product ships with, for the provisioning side's tools.
std::string securityFileKey();
std::string defaultSecurityFileKey();
// The file key a downloaded security file carries: its first block (space-padded when the
// file is shorter) decrypted with the product key. False when the file cannot be read.
bool readSecurityFileKey(const char* path, unsigned char key[kCfgAesKeySize]);

// Decrypts path into path + "decrypt" and, when the result reads as plain text, over path
// (mode 0600; the separate copy is removed then). A ciphertext of part blocks is refused.
bool decryptFile(const char* path, const unsigned char key[kCfgAesKeySize]);
// MD5 as 32 lowercase hex digits; empty when the file cannot be read.
std::string md5OfFile(const char* path);
// The same digest over bytes given a piece at a time, for a reader that reads a file
// anyway: the file is then not read a second time for its digest.
class md5Digest {
public:
    md5Digest();
    ~md5Digest();
    md5Digest(const md5Digest&) = delete;
    md5Digest& operator=(const md5Digest&) = delete;
    void update(const void* data, size_t size);
    // Marks the digest as not of the whole file (a read failed).
    void fail() { m_bOk = false; }
    // 32 lowercase hex digits; empty after a failure. Ends the digest.
    std::string hex();

private:
    struct impl;
    std::unique_ptr<impl> m_pImpl;
    bool m_bOk = true;
};

// Provisioning side: a configuration text encrypted the way the phone decrypts it (last
// block space-padded), and the security file that carries a file key.
bool encryptConfigData(const std::string& plain, const unsigned char key[kCfgAesKeySize], std::string& out);
bool makeSecurityFileData(const unsigned char fileKey[kCfgAesKeySize], const std::string& securityKey,
                          std::string& out);
