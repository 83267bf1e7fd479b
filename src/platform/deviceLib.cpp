#include "platform/deviceLib.h"
#include "platform/actions/backend.h"


#include "log.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/root.h"
#include "platform/settings.h"
#include "platform/uniqueFd.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <net/if.h>
#include <net/if_arp.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timex.h>
#include <unistd.h>
#include <vector>

namespace {


}  // namespace

// The interface ioctl answers for the caller's network namespace, unlike /sys/class/net,
// which shows the namespace of whoever mounted /sys.
const char* netGetMACText(int iface, int upper) {
    thread_local char text[13];
    text[0] = '\0';
    std::string own;
    if (iface <= 0 && actionsMacOverride(own)) {
        for (size_t i = 0; i < 12; ++i)
            text[i] = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(own[i]))) : own[i];
        text[12] = '\0';
        return text;
    }
    ifreq request {};
    std::snprintf(request.ifr_name, sizeof(request.ifr_name), "eth%d", iface < 0 ? 0 : iface);
    uniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0 || ::ioctl(sock.get(), SIOCGIFHWADDR, &request) != 0) return text;
    const unsigned char* mac = reinterpret_cast<const unsigned char*>(request.ifr_hwaddr.sa_data);
    std::snprintf(text, sizeof(text), upper ? "%02X%02X%02X%02X%02X%02X" : "%02x%02x%02x%02x%02x%02x",
                  mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

time_t netGetLocalTime() { return platformClock().wallSeconds(); }

// The kernel's synchronisation state, which NTP clears once it has set the clock. On a
// development host the backend of the device actions may decide instead.
namespace {
std::atomic<int> g_nTrustOverride{-1};
}

void netSetTrustedTimeOverride(int trusted) { g_nTrustOverride = trusted < 0 ? -1 : (trusted ? 1 : 0); }

int netIsTrustedLocalTime() {
    if (g_nTrustOverride >= 0) return g_nTrustOverride;
    int backend = actionsClockTrustOverride();
    if (backend >= 0) return backend;
    timex state {};
    int rc = ::adjtimex(&state);
    if (rc < 0 || rc == TIME_ERROR) return 0;
    return (state.status & STA_UNSYNC) ? 0 : 1;
}

// The network service writes its mode to [Network] nType; a phone that never set it
// runs plain DHCP (0), where option URLs are allowed.
int netGetNetworkType() { return kobGetProfileInt("/config/system/system.ini", "Network", "nType", 0); }

// ---- stored password cipher ------------------------------------------------------------
// AES-256-GCM under a per-device key; stored as base64 of nonce | ciphertext | tag.

namespace {

constexpr const char* kKeyFile = "/config/.pwkey";
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// base64 of n bytes takes 4 * ceil(n / 3) characters; 156 of them and the NUL fit 160.
constexpr size_t kMaxSealed = (kPwDataSize - 1) / 4 * 3;
constexpr size_t kMaxText = kMaxSealed - kNonceSize - kTagSize;

struct cipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using cipherCtx = std::unique_ptr<EVP_CIPHER_CTX, cipherCtxFree>;

// Wipes the key when it leaves scope.
struct keyBytes {
    unsigned char data[kKeySize] = {0};
    ~keyBytes() { OPENSSL_cleanse(data, sizeof(data)); }
};

bool readKey(const std::string& path, keyBytes& key) {
    uniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kKeySize))
        return false;
    if ((st.st_mode & 077) != 0) ::fchmod(fd.get(), 0600);
    return ::read(fd.get(), key.data, kKeySize) == static_cast<ssize_t>(kKeySize);
}

// A new key goes to a private temporary file that is then linked into place, so two
// processes creating it at once agree on one key, nobody reads half a key, and a power
// cut never loses a key that was already used.
bool createKey() {
    keyBytes key;
    if (RAND_bytes(key.data, kKeySize) != 1) return false;
    fsReplacement file(kKeyFile, 0600);
    if (file.IsOpened() && file.Write(key.data, kKeySize) && file.CommitIfAbsent()) return true;
    ZLOG(LOG_LEVEL_ERROR, "Create %s fail: %s\n", kKeyFile, kobTransLastError().c_str());
    return false;
}

bool loadKey(keyBytes& key) {
    std::string path = phonePath(kKeyFile);
    if (readKey(path, key)) return true;
    fsMakeDir("/config", 0755);
    return createKey() && readKey(path, key);
}

bool seal(const std::string& text, std::string& sealed) {
    keyBytes key;
    if (!loadKey(key)) return false;
    unsigned char buffer[kMaxSealed];
    unsigned char* nonce = buffer;
    unsigned char* body = buffer + kNonceSize;
    unsigned char* tag = body + text.size();
    if (RAND_bytes(nonce, kNonceSize) != 1) return false;
    cipherCtx ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    int tail = 0;
    bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data, nonce) == 1 &&
              EVP_EncryptUpdate(ctx.get(), body, &n, reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size())) == 1 &&
              EVP_EncryptFinal_ex(ctx.get(), body + n, &tail) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) == 1;
    size_t total = kNonceSize + text.size() + kTagSize;
    if (ok) {
        char encoded[kPwDataSize];
        int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded), buffer, static_cast<int>(total));
        sealed.assign(encoded, static_cast<size_t>(length));
        OPENSSL_cleanse(encoded, sizeof(encoded));
    }
    OPENSSL_cleanse(buffer, sizeof(buffer));
    return ok;
}

bool decodeBase64(const char* text, std::vector<unsigned char>& out) {
    size_t length = std::strlen(text);
    if (length == 0 || length % 4 != 0 || length > kPwDataSize - 1) return false;
    out.resize(length / 4 * 3);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text), static_cast<int>(length));
    if (n < 0) return false;
    // The block decoder counts padding as zero bytes.
    size_t padding = (text[length - 1] == '=') + (text[length - 2] == '=');
    out.resize(static_cast<size_t>(n) - padding);
    return true;
}

bool unseal(const char* sealed, std::string& text) {
    std::vector<unsigned char> raw;
    if (!decodeBase64(sealed, raw) || raw.size() < kNonceSize + kTagSize) return false;
    keyBytes key;
    if (!loadKey(key)) return false;
    const unsigned char* nonce = raw.data();
    const unsigned char* body = nonce + kNonceSize;
    size_t bodySize = raw.size() - kNonceSize - kTagSize;
    unsigned char* tag = raw.data() + kNonceSize + bodySize;
    std::vector<unsigned char> plain(bodySize + 1);
    cipherCtx ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    int tail = 0;
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data, nonce) == 1 &&
              EVP_DecryptUpdate(ctx.get(), plain.data(), &n, body, static_cast<int>(bodySize)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), plain.data() + n, &tail) == 1;
    // A NUL inside would cut the text short without anyone noticing.
    if (ok && std::memchr(plain.data(), 0, bodySize) != nullptr) ok = false;
    if (ok) text.assign(reinterpret_cast<const char*>(plain.data()), bodySize);
    OPENSSL_cleanse(plain.data(), plain.size());
    return ok;
}

int deliver(bool ok, std::string& result, char* out) {
    if (ok && result.size() < kPwDataSize) {
        std::memcpy(out, result.c_str(), result.size() + 1);
    } else {
        out[0] = '\0';
        ok = false;
    }
    OPENSSL_cleanse(&result[0], result.size());
    return ok ? 0 : -1;
}

}  // namespace

int pw_data_encrypt(const char* text, char* out) {
    if (!out) return -1;
    out[0] = '\0';
    if (!text || std::strlen(text) > kMaxText) return -1;
    std::string sealed;
    bool ok = seal(text, sealed);
    return deliver(ok, sealed, out);
}

int pw_data_decrypt(const char* text, char* out) {
    if (!out) return -1;
    out[0] = '\0';
    if (!text) return -1;
    std::string plain;
    bool ok = unseal(text, plain);
    return deliver(ok, plain, out);
}
