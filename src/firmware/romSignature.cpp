/*
 * Hashes a ROM image block by block and makes or checks its ECDSA signature through OpenSSL. The
 * digest keeps two SHA-256 states: update feeds the block state, commitBlock copies that over the
 * committed one, and beginBlock copies the committed one back, which drops the bytes of an
 * unfinished try. The 32 bytes that finish yields are what sign and verify of a romSignatureKey
 * take, and fromPem creates such a key only for P-256.
 */
#include "firmware/romSignature.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "platform/files.h"

namespace {

using bioPtr = std::unique_ptr<BIO, sslFree<BIO_free>>;
using pkeyCtx = std::unique_ptr<EVP_PKEY_CTX, sslFree<EVP_PKEY_CTX_free>>;

bool isP256(EVP_PKEY* key) {
    // The key type alone would let other curves such as P-384 through, so the group name is
    // compared too; OpenSSL calls P-256 prime256v1.
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
    char curve[64] = {0};
    size_t length = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, curve, sizeof curve, &length) != 1)
        return false;
    return std::string(curve, length) == "prime256v1";
}

// A context for one sign or verify over a SHA-256 digest.
pkeyCtx digestContext(EVP_PKEY* key, bool signing) {
    pkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!ctx) return nullptr;
    const int ready = signing ? EVP_PKEY_sign_init(ctx.get()) : EVP_PKEY_verify_init(ctx.get());
    // The digest type can be set only after the init call has fixed the operation. It tells
    // OpenSSL that the input is a finished SHA-256 digest, which is not hashed again.
    if (ready != 1 || EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1) return nullptr;
    return ctx;
}

}  // namespace

// ------------------------------------------------------------------ romImageDigest

romImageDigest::romImageDigest() : m_pCommitted(EVP_MD_CTX_new()), m_pBlock(EVP_MD_CTX_new()) { reset(); }

void romImageDigest::reset() {
    // Both states start as the same empty SHA-256, so update works even before the first
    // beginBlock. A failure here or later sets m_bFailed, and then the other calls do nothing
    // until the next reset.
    m_bFailed = !m_pCommitted || !m_pBlock || EVP_DigestInit_ex(m_pCommitted.get(), EVP_sha256(), nullptr) != 1 ||
                EVP_MD_CTX_copy_ex(m_pBlock.get(), m_pCommitted.get()) != 1;
}

void romImageDigest::beginBlock() {
    if (!m_bFailed && EVP_MD_CTX_copy_ex(m_pBlock.get(), m_pCommitted.get()) != 1) m_bFailed = true;
}

void romImageDigest::update(const void* data, size_t size) {
    if (!m_bFailed && size > 0 && EVP_DigestUpdate(m_pBlock.get(), data, size) != 1) m_bFailed = true;
}

void romImageDigest::commitBlock() {
    if (!m_bFailed && EVP_MD_CTX_copy_ex(m_pCommitted.get(), m_pBlock.get()) != 1) m_bFailed = true;
}

bool romImageDigest::finish(unsigned char (&digest)[kRomDigestSize]) const {
    if (m_bFailed) return false;
    // Finalizing ends a context, so it is done on a copy: the committed state can still take
    // blocks and finish can be called again.
    evpMdCtx last(EVP_MD_CTX_new());
    unsigned int length = 0;
    return last && EVP_MD_CTX_copy_ex(last.get(), m_pCommitted.get()) == 1 &&
           EVP_DigestFinal_ex(last.get(), digest, &length) == 1 && length == kRomDigestSize;
}

// ------------------------------------------------------------------ romSignatureKey

std::unique_ptr<romSignatureKey> romSignatureKey::fromPem(const std::string& pem, bool privateKey, std::string& error) {
    bioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) {
        error = "out of memory";
        return nullptr;
    }
    evpPkey key(privateKey ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                           : PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!key) {
        // What the reader left in the error queue is no concern of the next TLS handshake.
        ERR_clear_error();
        error = privateKey ? "no PEM private key" : "no PEM public key";
        return nullptr;
    }
    if (!isP256(key.get())) {
        error = "not a P-256 key";
        return nullptr;
    }
    return std::unique_ptr<romSignatureKey>(new romSignatureKey(std::move(key)));
}

bool romSignatureKey::verify(const unsigned char (&digest)[kRomDigestSize], const std::string& signature) const {
    if (signature.empty() || signature.size() > kRomSignatureMax) return false;
    pkeyCtx ctx = digestContext(m_pKey.get(), false);
    const bool verified = ctx && EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                                 signature.size(), digest, kRomDigestSize) == 1;
    if (!verified) ERR_clear_error();
    return verified;
}

bool romSignatureKey::sign(const unsigned char (&digest)[kRomDigestSize], std::string& signature) const {
    pkeyCtx ctx = digestContext(m_pKey.get(), true);
    size_t length = 0;
    // With a null buffer EVP_PKEY_sign only reports the largest size a signature can take. A DER
    // signature varies in length, so the second call stores the real length and the string is cut
    // to it.
    if (!ctx || EVP_PKEY_sign(ctx.get(), nullptr, &length, digest, kRomDigestSize) != 1) return false;
    signature.assign(length, '\0');
    if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(&signature[0]), &length, digest,
                      kRomDigestSize) != 1)
        return false;
    signature.resize(length);
    return true;
}
