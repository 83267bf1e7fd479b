/*
 * Decrypts a configuration file in place with AES-128-ECB, and supplies the keys and tests that
 * surround that step along with MD5 digests. The first bytes of a file tell whether it is
 * encrypted, and decryptFile puts its own output through the same test to learn whether the key
 * fitted. A key is made from plain text, read out of a security file, or mixed from the MAC text
 * and a stored random value. The encrypting functions at the end produce what the decrypting ones
 * read. AES work goes through aesEcbStream with padding off, so data must come in whole blocks.
 */
#include "cfgCrypto.h"

#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "log.h"
#include "phoneFiles.h"
#include "platform/deviceLib.h"
#include "platform/files.h"
#include "platform/settings.h"

namespace {

// Product data, not provisioned: the phone keeps it with its factory files.
constexpr const char* kProductIni = "/phone/config/product.ini";
constexpr const char* kSecurityKeyDefault = "Rm7QwZt2LpVx9HcB";
// The 20 examined bytes plus the 3 of a UTF-8 byte order mark, so that a marked file still gets
// its full window.
constexpr int kHeadBytes = 23;
constexpr int kExamineBytes = 20;

using cipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
using mdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Wipes key material when it goes out of scope.
struct secureText {
    // Must stay the sole holder of the text: the destructor wipes this string's own buffer, not
    // copies made from it.
    std::string text;
    ~secureText() {
        if (!text.empty()) OPENSSL_cleanse(&text[0], text.size());
    }
};

// Value of a character in the base64 alphabet. Anything outside it gives 0, the same as 'A', so in
// an XOR it leaves the other operand unchanged.
int base64Index(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return 0;
}

bool isAlnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string profileString(const char* key, const char* def) {
    return kobGetProfileString(kSystemIni, kAutopSection, key, def);
}

// The zeroed buffer and strnlen bound the result even if no terminator was written. The buffer is
// wiped on failure too, as it may hold part of the plain text.
bool decryptStoredRandom(const std::string& stored, std::string& out) {
    char buffer[kPwDataSize] = {};
    bool ok = pw_data_decrypt(stored.c_str(), buffer) == 0;
    if (ok) out.assign(buffer, strnlen(buffer, sizeof(buffer)));
    OPENSSL_cleanse(buffer, sizeof(buffer));
    return ok;
}

}  // namespace

// The first telling byte decides: ';' or '#' means a plain text comment, 0x80 or above means
// cipher data. "# caf" followed by 0xC3 is therefore plain, because '#' comes first. A window
// without either counts as plain. The byte order mark is skipped since its own bytes are above
// 0x80 and would make a plain file look encrypted.
bool looksEncrypted(const unsigned char* head, size_t size) {
    size_t start = (size >= 3 && head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF) ? 3 : 0;
    for (size_t i = start; i < start + kExamineBytes && i < size; ++i) {
        unsigned char c = head[i];
        if (c == ';' || c == '#') return false;
        if (c >= 0x80) return true;
    }
    return false;
}

// False also covers a file that cannot be opened or is shorter than 23 bytes, so a caller cannot
// tell these from a plain file except by the log.
bool isEncryptedFile(const char* path) {
    chFileStdio file(path, "rb");
    if (!file.IsFileOpened()) {
        ZLOG(LOG_LEVEL_ERROR, "Open file fail\n");
        return false;
    }
    unsigned char head[kHeadBytes];
    if (file.Read(head, 1, kHeadBytes) < static_cast<size_t>(kHeadBytes)) {
        ZLOG(LOG_LEVEL_ERROR, "Can't read %d byte\n", kHeadBytes);
        return false;
    }
    return looksEncrypted(head, kHeadBytes);
}

// With UpdateFileMode 0 plain files pass. Otherwise they pass only if no decryption is set up: the
// security file option is off and neither key setting holds a real key.
bool plainFileAllowed() {
    if (kobGetProfileInt(kSystemIni, kAutopSection, "UpdateFileMode", 0) == 0) return true;
    if (kobGetProfileInt(kSystemIni, kAutopSection, "decrypt_cfg_use_security_file", 0) != 0) return false;
    secureText key;
    key.text = profileString("strKeyAES16MAC", kCfgMacKeyPlaceholder);
    // The placeholder counts as unset, so the second key setting is consulted for it just as for
    // an empty one.
    if (key.text.empty() || key.text == kCfgMacKeyPlaceholder) key.text = profileString("strKeyAES16", "");
    return key.text.empty() || key.text == kCfgMacKeyPlaceholder;
}

// Shorter text is filled up with zero bytes and longer text is cut: 10 characters give 10 key
// bytes and 6 zeros.
void aesKeyFromText(const std::string& text, unsigned char key[kCfgAesKeySize]) {
    std::memset(key, 0, kCfgAesKeySize);
    std::memcpy(key, text.data(), text.size() < kCfgAesKeySize ? text.size() : kCfgAesKeySize);
}

namespace {

// One cipher context over a whole file: the key schedule and the cipher lookup once, not
// once a buffer. Whole blocks only, padding off.
class aesEcbStream {
public:
    aesEcbStream(const unsigned char key[kCfgAesKeySize], bool bEncrypt)
        : m_ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free) {
        // Padding can be switched off only once the cipher is set, hence the order. Any failed
        // step leaves m_bReady false, and update then refuses to work.
        m_bReady = m_ctx &&
                   EVP_CipherInit_ex(m_ctx.get(), EVP_aes_128_ecb(), nullptr, key, nullptr, bEncrypt ? 1 : 0) == 1 &&
                   EVP_CIPHER_CTX_set_padding(m_ctx.get(), 0) == 1;
    }
    // out may be in: ECB works block by block.
    bool update(const unsigned char* in, unsigned char* out, size_t len) {
        int outLen = 0;
        // With padding off the cipher holds no block back, so output and input lengths must match
        // and no final call is needed. The INT_MAX test guards the cast to the int that OpenSSL
        // takes.
        return m_bReady && len % kCfgAesBlock == 0 && len <= INT_MAX &&
               EVP_CipherUpdate(m_ctx.get(), out, &outLen, in, static_cast<int>(len)) == 1 &&
               static_cast<size_t>(outLen) == len;
    }

private:
    cipherCtx m_ctx;
    bool m_bReady = false;
};

}  // namespace

// Sets up a new context for each call, which suits one buffer; a file read in pieces uses one
// aesEcbStream throughout.
bool aesEcb(const unsigned char key[kCfgAesKeySize], bool bEncrypt, const unsigned char* in, unsigned char* out,
            size_t len) {
    return aesEcbStream(key, bEncrypt).update(in, out, len);
}

// The second location is tried only when the first holds nothing, not when its value fails to
// decrypt. At least kCfgAesKeySize characters are required and the rest are dropped, so callers
// may index that many. On failure out is left untouched.
bool readRandomData(std::string& out) {
    secureText stored;
    stored.text = kobGetProfileString("/phone/config/ADVnumber.cfg", "sn", "sn", "");
    if (stored.text.empty()) stored.text = kobGetProfileString("/phone/config/hxPhone/ADVnumber.cfg", "sn", "sn", "");
    if (stored.text.empty()) return false;
    secureText plain;
    if (!decryptStoredRandom(stored.text, plain.text) || plain.text.size() < kCfgAesKeySize) return false;
    out.assign(plain.text, 0, kCfgAesKeySize);
    return true;
}

// XORs the base64 values of MAC text and random data position by position, then reverses the
// result. With '0' (52) and 'B' (1) at position 0, the value 53 lands in the last key byte. On
// failure key is not written.
bool deriveMacKey(unsigned char key[kCfgAesKeySize]) {
    secureText random;
    if (!readRandomData(random.text)) return false;
    // Other characters would all map to 0 or to the two symbol values, so they are refused instead
    // of mixed in.
    for (unsigned char c : random.text)
        if (!isAlnum(c)) return false;
    unsigned char mac[kCfgAesKeySize] = {};
    const char* macText = netGetMACText(0, 0);
    // Short or absent MAC text leaves zero bytes, which contribute 0 to the XOR.
    if (macText) std::memcpy(mac, macText, strnlen(macText, kCfgAesKeySize));
    unsigned char mixed[kCfgAesKeySize];
    for (int i = 0; i < kCfgAesKeySize; ++i)
        mixed[i] = static_cast<unsigned char>(base64Index(mac[i]) ^
                                              base64Index(static_cast<unsigned char>(random.text[i])));
    for (int i = 0; i < kCfgAesKeySize; ++i) key[i] = mixed[kCfgAesKeySize - 1 - i];
    OPENSSL_cleanse(mixed, sizeof(mixed));
    return true;
}

std::string securityFileKey() {
    return kobGetProfileString(kProductIni, "Security", "strSecurityFileKey", kSecurityKeyDefault);
}

std::string defaultSecurityFileKey() { return kSecurityKeyDefault; }

// The file's first block is the configuration key, encrypted under the security key;
// makeSecurityFileData writes that form. Blanks fill whatever a shorter file does not supply.
bool readSecurityFileKey(const char* path, unsigned char key[kCfgAesKeySize]) {
    unsigned char block[kCfgAesBlock];
    std::memset(block, ' ', sizeof(block));
    {
        chFileStdio file(path, "rb");
        if (!file.IsFileOpened()) {
            ZLOG(LOG_LEVEL_ERROR, "Open security file fail\n");
            return false;
        }
        file.Read(block, 1, sizeof(block));
    }
    unsigned char secKey[kCfgAesKeySize];
    std::string secText = securityFileKey();
    aesKeyFromText(secText, secKey);
    OPENSSL_cleanse(&secText[0], secText.size());
    bool ok = aesEcb(secKey, false, block, key, kCfgAesBlock);
    OPENSSL_cleanse(secKey, sizeof(secKey));
    OPENSSL_cleanse(block, sizeof(block));
    return ok;
}

namespace {

// Decrypted where it was read: one buffer, large enough that the reads and writes cost
// little beside the cipher, and no larger than the file (whole blocks), as most files are
// a few KiB and every byte of the buffer is cleared twice.
size_t decryptBufferFor(const char* path) {
    constexpr size_t kBlock = kCfgAesBlock;
    constexpr size_t kLargest = 16384 * kBlock;
    fsStatInfo info;
    if (!fsStat(path, info) || info.size <= 0 || info.size >= static_cast<int64_t>(kLargest)) return kLargest;
    // Rounded up to whole blocks, since update refuses partial ones: 1000 bytes give a buffer of
    // 1008.
    return (static_cast<size_t>(info.size) + kBlock - 1) / kBlock * kBlock;
}

// Streams path through AES into target; false (target removed) when a write fails.
bool decryptInto(chFileStdio& in, size_t bufferSize, const char* target, const unsigned char key[kCfgAesKeySize]) {
    chFileStdio out(target, "wb");
    // The plain text holds passwords: readable by us alone before any of it is written.
    if (!out.IsFileOpened() || !fsChmod(target, 0600)) {
        ZLOG(LOG_LEVEL_ERROR, "Open %s fail\n", target);
        return false;
    }
    std::vector<unsigned char> buffer(bufferSize);
    aesEcbStream aes(key, false);
    for (;;) {
        // The buffer is whole blocks long, so a remainder can appear only where the file ends.
        size_t n = in.Read(buffer.data(), 1, buffer.size());
        if (n == 0) break;
        // Every encrypted file is whole blocks; a short last block is a cut-off download
        // whose tail would decrypt to garbage settings.
        if (n % kCfgAesBlock != 0) {
            ZLOG(LOG_LEVEL_ERROR, "Encrypted file is not whole AES blocks\n");
            out.Close();
            fsRemoveFile(target);
            return false;
        }
        bool ok = aes.update(buffer.data(), buffer.data(), n) && out.Write(buffer.data(), 1, n) == n;
        if (!ok) {
            OPENSSL_cleanse(buffer.data(), buffer.size());
            ZLOG(LOG_LEVEL_INFO, "Write to File fail\n");
            out.Close();
            fsRemoveFile(target);
            return false;
        }
        // A short read is the end of the file. A file that exactly fills the buffer takes one more
        // pass and ends on the read of 0.
        if (n < buffer.size()) break;
    }
    // Buffered output may fail to reach the file only at this point, so both results count towards
    // success.
    bool flushed = out.Flush() && out.Close();
    OPENSSL_cleanse(buffer.data(), buffer.size());
    if (!flushed) {
        ZLOG(LOG_LEVEL_INFO, "Write to File fail\n");
        fsRemoveFile(target);
    }
    return flushed;
}

}  // namespace

// The copy is written beside the input, "a.cfg" giving "a.cfgdecrypt", so the rename stays within
// one directory. Until that rename the input is unchanged.
bool decryptFile(const char* path, const unsigned char key[kCfgAesKeySize]) {
    std::string target = std::string(path) + "decrypt";
    chFileStdio in(path, "rb");
    if (!in.IsFileOpened()) {
        ZLOG(LOG_LEVEL_ERROR, "Open %s fail\n", path);
        return false;
    }
    if (!decryptInto(in, decryptBufferFor(path), target.c_str(), key)) return false;
    in.Close();
    // Output that still looks encrypted means the key did not fit; the input is kept, so another
    // key can be tried on it.
    if (isEncryptedFile(target.c_str())) {
        fsRemoveFile(target.c_str());
        return false;
    }
    // The decrypted copy replaces the input whole (a half-copied file would be read as
    // configuration), and no second copy of the plain text stays behind.
    if (fsRename(target.c_str(), path)) return true;
    fsRemoveFile(target.c_str());
    return false;
}

struct md5Digest::impl {
    mdCtx ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

md5Digest::md5Digest() : m_pImpl(std::make_unique<impl>()) {
    m_bOk = m_pImpl->ctx && EVP_DigestInit_ex(m_pImpl->ctx.get(), EVP_md5(), nullptr) == 1;
}

// Defined here because destroying m_pImpl needs the complete impl type.
md5Digest::~md5Digest() = default;

// A failure sticks: later updates do nothing and hex returns an empty string.
void md5Digest::update(const void* data, size_t size) {
    m_bOk = m_bOk && EVP_DigestUpdate(m_pImpl->ctx.get(), data, size) == 1;
}

// Works once per object, as finishing the digest uses up the context; a second call returns an
// empty string. Each byte gives two lower-case digits, high half first, so 0x4F becomes "4f" and
// an MD5 has 32 characters.
std::string md5Digest::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!m_bOk || EVP_DigestFinal_ex(m_pImpl->ctx.get(), digest, &size) != 1) return std::string();
    m_bOk = false;
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < size; ++i) {
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 15];
    }
    return text;
}

std::string md5OfFile(const char* path) {
    chFileStdio file(path, "rb");
    if (!file.IsFileOpened()) {
        ZLOG(LOG_LEVEL_INFO, "%s can't be opened\n\n", path);
        return std::string();
    }
    md5Digest digest;
    std::vector<unsigned char> buffer(64 * 1024);
    for (size_t n; (n = file.Read(buffer.data(), 1, buffer.size())) > 0;) digest.update(buffer.data(), n);
    // A read of 0 can mean the end or an error. Without this test a partly read file would get a
    // digest that looks valid.
    if (std::ferror(file.Handle())) digest.fail();
    return digest.hex();
}

// Blanks fill the last block, 20 bytes becoming 32, and decryption leaves them in the text. Data
// already in whole blocks gets none.
bool encryptConfigData(const std::string& plain, const unsigned char key[kCfgAesKeySize], std::string& out) {
    std::string padded = plain;
    if (padded.size() % kCfgAesBlock != 0) padded.append(kCfgAesBlock - padded.size() % kCfgAesBlock, ' ');
    out.assign(padded.size(), '\0');
    return aesEcb(key, true, reinterpret_cast<const unsigned char*>(padded.data()),
                  reinterpret_cast<unsigned char*>(&out[0]), padded.size());
}

bool makeSecurityFileData(const unsigned char fileKey[kCfgAesKeySize], const std::string& securityKey,
                          std::string& out) {
    unsigned char key[kCfgAesKeySize];
    aesKeyFromText(securityKey, key);
    out.assign(kCfgAesBlock, '\0');
    bool ok = aesEcb(key, true, fileKey, reinterpret_cast<unsigned char*>(&out[0]), kCfgAesBlock);
    OPENSSL_cleanse(key, sizeof(key));
    return ok;
}
