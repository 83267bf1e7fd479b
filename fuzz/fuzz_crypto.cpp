// Encrypted configuration files and security files through the decryption path with a
// fixed key: no crash, no plain copy left beside the file, and what the provisioning side
// encrypts decrypts to the same text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "cfgCrypto.h"
#include "cfgReaders.h"
#include "fuzzEnv.h"

namespace {

const unsigned char kKey[kCfgAesKeySize] = {'F', 'u', 'z', 'z', 'K', 'e', 'y', '-',
                                              '0', '1', '2', '3', '4', '5', '6', '7'};
const char* const kPath = "/tmp/fuzz.cfg";

std::string contentOf(const char* path) {
    std::string text;
    return fsReadFile(path, text) ? text : std::string("<missing>");
}

// The bytes as a downloaded file: decrypted or refused, then read like any file.
void decryptAsDownloaded(const std::string& bytes) {
    fuzzenv::writeFile(kPath, bytes);
    bool encrypted = isEncryptedFile(kPath);
    if (encrypted && decryptFile(kPath, kKey)) {
        if (isEncryptedFile(kPath)) __builtin_trap();  // a result that still reads as ciphertext
        bool bM7 = false;
        cfgPairList pairs;
        readConfigFile(kPath, bM7, pairs);
    }
    if (pathFileExist("/tmp/fuzz.cfgdecrypt")) __builtin_trap();
}

// Encrypted by the provisioning side: decrypts to the space-padded text whenever that
// text reads as plain.
void roundTrip(const std::string& plain) {
    std::string cipher;
    if (!encryptConfigData(plain, kKey, cipher)) __builtin_trap();
    std::string padded = plain;
    padded.append(cipher.size() - plain.size(), ' ');
    fuzzenv::writeFile(kPath, padded);
    bool plainHead = !isEncryptedFile(kPath);
    fuzzenv::writeFile(kPath, cipher);
    bool ok = decryptFile(kPath, kKey);
    if (ok != plainHead) __builtin_trap();
    if (ok && contentOf(kPath) != padded) __builtin_trap();
}

// A security file carries the file key in its first block.
void securityFile(const std::string& bytes) {
    fuzzenv::writeFile("/tmp/Security.enc", bytes);
    unsigned char key[kCfgAesKeySize];
    if (!readSecurityFileKey("/tmp/Security.enc", key)) __builtin_trap();
    unsigned char fileKey[kCfgAesKeySize] = {};
    std::memcpy(fileKey, bytes.data(), bytes.size() < sizeof fileKey ? bytes.size() : sizeof fileKey);
    std::string made;
    if (!makeSecurityFileData(fileKey, securityFileKey(), made)) __builtin_trap();
    fuzzenv::writeFile("/tmp/Security.enc", made);
    if (!readSecurityFileKey("/tmp/Security.enc", key) || std::memcmp(key, fileKey, sizeof key) != 0)
        __builtin_trap();
}

}  // namespace

// First byte picks the path, the rest is the file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzenv::setUp();
    if (size == 0) return 0;
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
    case 0: decryptAsDownloaded(bytes); break;
    case 1: roundTrip(bytes); break;
    default: securityFile(bytes); break;
    }
    return 0;
}
