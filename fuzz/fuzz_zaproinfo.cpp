// Message 0xb0001 payloads (a ZaproInfo record from another application): the record is
// read inside its fields, its URL and credentials merge into a URL, and its keys decrypt a
// file encrypted with them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "autoParser.h"
#include "autoLauncher.h"
#include "cfgCrypto.h"
#include "fuzzEnv.h"
#include "zaproInfo.h"

namespace {
const char* const kPlain = "#!version:1.0.0.1\nauto_provision.server_url = http://a.example/\n";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzenv::setUp();
    ZaproInfo info;
    if (!zaproInfoFromPayload(data, size, info)) return 0;
    for (const char* text : {info.user, info.password, info.url, info.comAesKey, info.macAesKey})
        if (!std::memchr(text, '\0', sizeof info.url)) __builtin_trap();
    const std::string url = autoLauncher::InfoUrl(info);
    netUrl parsed = parseUrl(url);
    maskedUrl(parsed);
    // A record's common key decrypts what the server encrypted with it (a MAC key serves
    // MAC-named files only, and the URL here names none).
    autoParser parser(&info);
    unsigned char key[kCfgAesKeySize];
    if (!parser.getAesKey(key)) return 0;
    unsigned char expect[kCfgAesKeySize];
    aesKeyFromText(std::string(info.comAesKey, strnlen(info.comAesKey, 31)), expect);
    if (info.comAesKey[0] && std::memcmp(key, expect, sizeof key) != 0) __builtin_trap();
    std::string cipher;
    if (!encryptConfigData(kPlain, key, cipher)) __builtin_trap();
    fuzzenv::writeFile("/tmp/info.cfg", cipher);  // in place: no replacement a run
    if (!decryptFile("/tmp/info.cfg", key)) return 0;  // a key whose ciphertext reads as plain
    std::string got;
    if (!fsReadFile("/tmp/info.cfg", got) || got.compare(0, std::strlen(kPlain), kPlain) != 0) __builtin_trap();
    return 0;
}
