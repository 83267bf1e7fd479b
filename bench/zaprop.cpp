// One operation of the service as a process of its own, so that the benchmark suite can
// time it side by side with the command-line tool a user would pick instead:
//
//   bench_zaprop download URL PHONE-PATH     fileDownload::downloadFile into the phone root
//   bench_zaprop md5 FILE                    md5OfFile, printed
//   bench_zaprop decrypt KEYTEXT FILE        decryptFile in place
//
// The phone root is ZAPR_ROOT. Prints "peak_kib N" (VmHWM) last; exit status 0 on success.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "cfgCrypto.h"
#include "fileStream.h"
#include "log.h"
#include "platform/clock.h"
#include "platform/root.h"
#include "platform/transfer.h"

namespace {

long peakRssKiB() {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::atol(line + 6);
    std::fclose(f);
    return kib;
}

int download(const char* url, const char* phoneOut) {
    dl_config_init();
    // ZAPROP_CA names a CA (phone path) to trust, installed as a provisioned phone does.
    if (const char* ca = std::getenv("ZAPROP_CA")) {
        if (dl_install_ca(ca) != 0 || dl_set_option(DL_OPT_TRUST_DIR_IN_USE, "/config/certs/") != 0) return 1;
    }
    ns_net::fileDownload stream;
    return stream.downloadFile(parseUrl(url), phoneOut) ? 0 : 1;
}

int md5(const char* path) {
    std::string digest = md5OfFile(path);
    if (digest.empty()) return 1;
    std::printf("%s\n", digest.c_str());
    return 0;
}

int decrypt(const char* keyText, const char* path) {
    unsigned char key[kCfgAesKeySize];
    aesKeyFromText(keyText, key);
    return decryptFile(path, key) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_zaprop download URL PATH | md5 FILE | decrypt KEY FILE\n");
        return 2;
    }
    slogOpen("ZAPR", 0);
    const char* root = std::getenv("ZAPR_ROOT");
    setPhoneRoot(root ? root : "/");
    std::string op = argv[1];
    int rc = 2;
    if (op == "download" && argc == 4) rc = download(argv[2], argv[3]);
    if (op == "md5" && argc == 3) rc = md5(argv[2]);
    if (op == "decrypt" && argc == 4) rc = decrypt(argv[2], argv[3]);
    std::printf("peak_kib %ld\n", peakRssKiB());
    return rc;
}
