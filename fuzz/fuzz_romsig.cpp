// The signature beside a ROM image and the firmware key come from outside: whatever their
// bytes, reading them neither crashes nor accepts what the key did not sign, and a
// signature that verifies stops verifying with one byte more.
//
// Input: one byte selecting the part, then its bytes.
//   even: the signature, judged against a key of the harness over a fixed digest;
//   odd:  PEM text, read as the firmware key (and as a private key), which then judges
//         a signature of the harness's own key.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "firmware/romSignature.h"
#include "romKeys.h"

namespace {

struct fixture {
    std::unique_ptr<romSignatureKey> signer;
    std::unique_ptr<romSignatureKey> key;
    unsigned char digest[kRomDigestSize] = {0};
    std::string signature;
};

const fixture& state() {
    static const fixture made = [] {
        fixture f;
        const romKeyPair pair = makeRomKeys();
        std::string error;
        f.signer = romSignatureKey::fromPem(pair.privatePem, true, error);
        f.key = romSignatureKey::fromPem(pair.publicPem, false, error);
        for (size_t i = 0; i < kRomDigestSize; ++i) f.digest[i] = static_cast<unsigned char>(i * 37);
        if (!f.signer || !f.key || !f.signer->sign(f.digest, f.signature)) __builtin_trap();
        return f;
    }();
    return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const fixture& f = state();
    const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
    if ((data[0] & 1) == 0) {
        if (f.key->verify(f.digest, body)) {
            if (body.size() > kRomSignatureMax || f.key->verify(f.digest, body + '\0')) __builtin_trap();
        }
        return 0;
    }
    std::string error;
    std::unique_ptr<romSignatureKey> key = romSignatureKey::fromPem(body, false, error);
    if (key) key->verify(f.digest, f.signature);
    else if (error.empty()) __builtin_trap();
    romSignatureKey::fromPem(body, true, error);
    return 0;
}
