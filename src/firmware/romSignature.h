#pragma once
#include <cstddef>
#include <memory>
#include <string>

#include <openssl/evp.h>

#include "firmware/romVerify.h"

// Detached signatures of ROM images: ECDSA P-256 over the SHA-256 of the image's bytes,
// the DER signature that `openssl dgst -sha256 -sign` writes. SHA-256 streams, so the
// phone digests the image while it verifies it and holds nothing but the digest state.

// Installed here, the key makes a signature mandatory for every firmware item.
constexpr const char* kFirmwareKeyFile = "/config/certs/firmware_pub.pem";
// A P-256 DER signature takes at most 72 bytes; more is not a signature.
constexpr size_t kRomSignatureMax = 256;
constexpr size_t kRomDigestSize = 32;

// An OpenSSL object owned through its free function.
template <auto Free>
struct sslFree {
    template <class T>
    void operator()(T* object) const {
        Free(object);
    }
};
using evpMdCtx = std::unique_ptr<EVP_MD_CTX, sslFree<EVP_MD_CTX_free>>;
using evpPkey = std::unique_ptr<EVP_PKEY, sslFree<EVP_PKEY_free>>;

// The SHA-256 of an image as it streams. Bytes of a block count once the block verified
// (commitBlock); a block started again (a retry, a resumed stream) drops what its last
// try added, so the digest always covers the verified bytes in image order.
class romImageDigest : public romStreamDigest {
public:
    romImageDigest();
    void reset() override;
    void beginBlock() override;
    void update(const void* data, size_t size) override;
    void commitBlock() override;
    // The digest of the committed bytes; false when the digest could not be computed.
    bool finish(unsigned char (&digest)[kRomDigestSize]) const;

private:
    evpMdCtx m_pCommitted;
    evpMdCtx m_pBlock;
    bool m_bFailed = false;
};

// A P-256 key read from PEM: a public key (SubjectPublicKeyInfo) verifies, a private key
// (PKCS#8 or traditional) signs. Any other curve or kind is refused.
class romSignatureKey {
public:
    static std::unique_ptr<romSignatureKey> fromPem(const std::string& pem, bool privateKey, std::string& error);
    bool verify(const unsigned char (&digest)[kRomDigestSize], const std::string& signature) const;
    bool sign(const unsigned char (&digest)[kRomDigestSize], std::string& signature) const;

private:
    explicit romSignatureKey(evpPkey key) : m_pKey(std::move(key)) {}
    evpPkey m_pKey;
};
