/*
 * Searches for a key by trial: each numbered text is turned into a key and used to encrypt, until
 * looksEncrypted rejects the cipher text or encryption fails.
 */
#include "cipherKeys.h"

#include <cstdio>

#include "cfgCrypto.h"

std::string misreadKey(const std::string& text) {
    for (int i = 0; i < 100000; ++i) {
        char name[17];
        std::snprintf(name, sizeof(name), "key%05d", i);
        unsigned char key[kCfgAesKeySize];
        aesKeyFromText(name, key);
        std::string cipher;
        if (!encryptConfigData(text, key, cipher)) return "";
        if (!looksEncrypted(reinterpret_cast<const unsigned char*>(cipher.data()), cipher.size())) return name;
    }
    return "";
}
