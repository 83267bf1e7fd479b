// Certificate installation of the transfer library: trusted CAs into the trust directory
// under OpenSSL's hashed names, the phone's own certificate into its file.
#include <cstdio>
#include <memory>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/asn1.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "log.h"
#include "platform/files.h"
#include "platform/root.h"
#include "platform/transfer.h"
#include "platform/transferConfig.h"

namespace {

constexpr size_t kMaxCertFile = 1024 * 1024;

struct bioDeleter {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct x509Deleter {
    void operator()(X509* x) const { X509_free(x); }
};
struct keyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using bioPtr = std::unique_ptr<BIO, bioDeleter>;
using x509Ptr = std::unique_ptr<X509, x509Deleter>;
using keyPtr = std::unique_ptr<EVP_PKEY, keyDeleter>;

bool readWhole(const std::string& path, std::string& out) {
    uniqueFile f(std::fopen(path.c_str(), "rb"));
    if (!f) return false;
    out.clear();
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) {
        out.append(buf, n);
        if (out.size() > kMaxCertFile) return false;
    }
    return !std::ferror(f.get());
}

// Every certificate of a PEM file, or the one of a DER file.
std::vector<x509Ptr> loadCerts(const std::string& data) {
    std::vector<x509Ptr> certs;
    bioPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    if (!bio) return certs;
    while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) certs.emplace_back(x);
    if (certs.empty()) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
        if (X509* x = d2i_X509(nullptr, &p, static_cast<long>(data.size()))) certs.emplace_back(x);
    }
    // The end of the file leaves an error on the thread's queue; later TLS calls must not see it.
    ERR_clear_error();
    return certs;
}

std::string toPem(X509* cert) {
    bioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return "";
    char* p = nullptr;
    long n = BIO_get_mem_data(bio.get(), &p);
    return n > 0 ? std::string(p, static_cast<size_t>(n)) : "";
}

// Phone path. Beside the target, fsync, rename, directory fsync: a reader or a power cut
// never sees half a certificate, and the temporary is created private (a key is never
// readable by others, not even while it is written).
bool writeAtomic(const std::string& file, const std::string& data, unsigned mode) {
    size_t slash = file.find_last_of('/');
    if ((slash == std::string::npos || slash == 0 || fsMakeDirs(file.substr(0, slash).c_str())) &&
        fsWriteFileAtomic(file.c_str(), data, mode))
        return true;
    ZLOG(LOG_LEVEL_ERROR, "Write certificate %s fail: %s\n", file.c_str(), kobTransLastError().c_str());
    return false;
}

// A copy that already holds the certificate stays: provisioning installs the same CA on
// every run, and each write is a synced file and directory on flash.
bool writeUnlessHeld(const std::string& file, const std::string& pem) {
    std::string existing;
    if (readWhole(phonePath(file), existing) && existing == pem) return true;
    return writeAtomic(file, pem, 0644);
}

std::string withSlash(std::string dir) {
    if (dir.empty() || dir.back() != '/') dir += '/';
    return dir;
}

// The first free "<hash>.<n>" in dir, or the name that already holds this certificate.
std::string hashedName(const std::string& dir, X509* cert, const std::string& pem) {
    char name[32];
    unsigned long hash = X509_subject_name_hash(cert);
    for (int n = 0; n < 100; ++n) {
        std::snprintf(name, sizeof name, "%08lx.%d", hash, n);
        std::string existing;
        if (::access((dir + name).c_str(), F_OK) != 0) return name;
        if (readWhole(dir + name, existing) && existing == pem) return name;
    }
    return "";
}

// The CA goes into the trust directory and its "ca/" copy, under the same hashed name.
bool installOne(const std::string& trustDir, X509* cert) {
    std::string pem = toPem(cert);
    if (pem.empty()) return false;
    std::string name = hashedName(withSlash(phonePath(trustDir)), cert, pem);
    if (name.empty()) return false;
    const std::string dir = withSlash(trustDir);
    return writeUnlessHeld(dir + name, pem) && writeUnlessHeld(dir + "ca/" + name, pem);
}

bool hasPrivateKey(const std::string& data) {
    bioPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    if (!bio) return false;
    keyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char*>("")));
    ERR_clear_error();
    return key != nullptr;
}

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// A PEM private key block: a DER sequence, or the ciphertext of a legacy encrypted key.
bool isKeyBlock(const std::string& name, const std::string& header, const unsigned char* der, long size) {
    if (!endsWith(name, "PRIVATE KEY")) return false;
    if (header.find("ENCRYPTED") != std::string::npos) return size > 0;
    const unsigned char* p = der;
    ASN1_SEQUENCE_ANY* seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, size);
    if (!seq) return false;
    sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
    return true;
}

// One block of a PEM file, freed with it.
struct pemBlock {
    pemBlock() = default;
    pemBlock(const pemBlock&) = delete;
    pemBlock& operator=(const pemBlock&) = delete;
    ~pemBlock() {
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(der);
    }
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long size = 0;
};

bool hasPemKey(const std::string& data) {
    bioPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    bool found = false;
    while (bio && !found) {
        pemBlock block;
        if (PEM_read_bio(bio.get(), &block.name, &block.header, &block.der, &block.size) != 1) break;
        found = isKeyBlock(block.name, block.header ? block.header : "", block.der, block.size);
    }
    ERR_clear_error();
    return found;
}

struct pkcs12Deleter {
    void operator()(PKCS12* p) const { PKCS12_free(p); }
};

bool isPkcs12(const std::string& data) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
    std::unique_ptr<PKCS12, pkcs12Deleter> bundle(d2i_PKCS12(nullptr, &p, static_cast<long>(data.size())));
    ERR_clear_error();
    return bundle != nullptr;
}

}  // namespace

bool dlHoldsCredential(const char* file) {
    std::string data;
    if (!file || !readWhole(phonePath(file), data)) return false;
    return !loadCerts(data).empty() || hasPemKey(data) || isPkcs12(data);
}

bool dlUsableClientCert(const std::string& hostPath) {
    std::string data;
    if (!readWhole(hostPath, data)) return false;
    return !loadCerts(data).empty() && hasPrivateKey(data);
}

bool dlHoldsCertificate(const char* file) {
    std::string data;
    return file && readWhole(phonePath(file), data) && !loadCerts(data).empty();
}

int dl_install_ca(const char* file) {
    if (!file) return -1;
    std::string data;
    if (!readWhole(phonePath(file), data)) return -1;
    std::vector<x509Ptr> certs = loadCerts(data);
    if (certs.empty()) return -1;
    std::string trustDir = dlCurrentConfig().trustDir;
    for (const x509Ptr& cert : certs)
        if (!installOne(trustDir, cert.get())) return -1;
    return 0;
}

int dl_install_ser_ca(const char* file) {
    if (!file) return -1;
    std::string data;
    if (!readWhole(phonePath(file), data) || loadCerts(data).empty()) return -1;
    // The file usually carries the phone's private key too: readable by the owner only.
    return writeAtomic(dlCurrentConfig().serverCert, data, 0600) ? 0 : -1;
}
