#pragma once
// Signing keys made at test time (none is kept in the tree), and signatures made the way
// a stock tool makes them: one SHA-256 over the whole image, not the phone's streamed one.
#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "firmware/romSignature.h"

struct romKeyPair {
    std::string privatePem;
    std::string publicPem;
};

namespace romkeys {
using bioPtr = std::unique_ptr<BIO, sslFree<BIO_free>>;

inline std::string text(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}
}  // namespace romkeys

// curve: "P-256", "P-384", ...; nullptr makes an Ed25519 key.
inline romKeyPair makeRomKeys(const char* curve = "P-256") {
    evpPkey key(curve ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve) : EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    romKeyPair pair;
    romkeys::bioPtr priv(BIO_new(BIO_s_mem())), pub(BIO_new(BIO_s_mem()));
    if (!key || !priv || !pub) return pair;
    if (PEM_write_bio_PrivateKey(priv.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1)
        pair.privatePem = romkeys::text(priv.get());
    if (PEM_write_bio_PUBKEY(pub.get(), key.get()) == 1) pair.publicPem = romkeys::text(pub.get());
    return pair;
}

// The DER ECDSA signature of SHA-256(image) by the private key; empty on failure.
inline std::string signRomImage(const std::string& privatePem, const std::string& image) {
    romkeys::bioPtr bio(BIO_new_mem_buf(privatePem.data(), static_cast<int>(privatePem.size())));
    evpPkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    evpMdCtx ctx(EVP_MD_CTX_new());
    const auto* bytes = reinterpret_cast<const unsigned char*>(image.data());
    size_t length = 0;
    if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &length, bytes, image.size()) != 1)
        return "";
    std::string signature(length, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(&signature[0]), &length, bytes, image.size()) != 1)
        return "";
    signature.resize(length);
    return signature;
}
