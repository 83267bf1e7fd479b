// Certificate installation of the transfer library: trusted CAs into the trust directory
// under OpenSSL's hashed names, the phone's own certificate into its file.
#include <cerrno>
#include <fcntl.h>
#include <cstdio>
#include <memory>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/root.h"
#include "platform/uniqueFd.h"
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

bool makeDirs(const std::string& dir) {
    for (size_t pos = dir.find('/', 1); pos != std::string::npos; pos = dir.find('/', pos + 1))
        if (::mkdir(dir.substr(0, pos).c_str(), 0755) != 0 && errno != EEXIST) return false;
    return ::mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST;
}

// Writes beside the target and renames, so a reader never sees half a certificate.
bool writeAtomic(const std::string& path, const std::string& data, mode_t mode) {
    size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !makeDirs(path.substr(0, slash))) return false;
    std::string temp = path + ".part";
    {
        // Created with its final mode, so a private key is never readable by others, not
        // even while it is written; not inherited by the commands the service runs.
        uniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
        if (!fd.valid()) return false;
        bool ok = ::fchmod(fd.get(), mode) == 0 && fdWriteAll(fd.get(), data.data(), data.size()) &&
                  ::fsync(fd.get()) == 0;
        ok = fd.close() && ok;
        if (!ok) {
            ::unlink(temp.c_str());
            return false;
        }
    }
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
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
    std::string dir = withSlash(phonePath(trustDir));
    std::string name = hashedName(dir, cert, pem);
    if (name.empty()) return false;
    return writeAtomic(dir + name, pem, 0644) && writeAtomic(dir + "ca/" + name, pem, 0644);
}

bool hasPrivateKey(const std::string& data) {
    bioPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    if (!bio) return false;
    keyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char*>("")));
    ERR_clear_error();
    return key != nullptr;
}

}  // namespace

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
    return writeAtomic(phonePath(dlCurrentConfig().serverCert), data, 0600) ? 0 : -1;
}
