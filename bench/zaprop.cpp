// One operation of the service as a process of its own, so that the benchmark suite can
// time it side by side with the command-line tool a user would pick instead:
//
//   bench_zaprop download URL PHONE-PATH     fileDownload::downloadFile into the phone root
//   bench_zaprop md5 FILE                    md5OfFile, printed
//   bench_zaprop decrypt KEYTEXT FILE        decryptFile in place
//   bench_zaprop rom FILE|URL                a ROM image through the verifier into
//                                            "/tmp/firmware.rom", on disk as before the
//                                            installer tool runs; prints "stream_s S" (the
//                                            stream's own time) and "base_kib N" (VmHWM)
//                                            and "base_anon_kib N" (RssAnon) just before it
//   bench_zaprop install URL PHONE-PATH      the resource upgrader with one "cover" item
//                                            of a plain file type: download, digest, copy
//   bench_zaprop archive FILE MEMBERS        an archive decided and unpacked into the
//                                            work directory with a member cap of MEMBERS;
//                                            prints "unpack_s S" and "unpacked 0|1"
//                                            (0: refused at a cap)
//
// The phone root is ZAPR_ROOT. Prints "start_kib N" (VmHWM on entry, the libraries mapped)
// first and "peak_kib N" (VmHWM) last; exit status 0 on success.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "binUpgrader.h"
#include "cfgCrypto.h"
#include "fileStream.h"
#include "firmware/firmwareUpgrade.h"
#include "firmware/romInstaller.h"
#include "log.h"
#include "platform/archive.h"
#include "platform/clock.h"
#include "platform/root.h"
#include "platform/transfer.h"

namespace {

// A field of /proc/self/status in KiB; -1 when it is not there.
long statusKiB(const char* field) {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long kib = -1;
    const size_t length = std::strlen(field);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, field, length) == 0) kib = std::atol(line + length);
    std::fclose(f);
    return kib;
}

long peakRssKiB() { return statusKiB("VmHWM:"); }

// The transfer library set up; ZAPROP_CA names a CA (phone path) to trust, installed as a
// provisioned phone does.
bool transferSetUp() {
    dl_config_init();
    const char* ca = std::getenv("ZAPROP_CA");
    return !ca || (dl_install_ca(ca) == 0 && dl_set_option(DL_OPT_TRUST_DIR_IN_USE, "/config/certs/") == 0);
}

int download(const char* url, const char* phoneOut) {
    if (!transferSetUp()) return 1;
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

// The transfer library is set up only for a URL: a local image needs none of it.
std::unique_ptr<FirmwareUpgrade> romSource(const char* source) {
    if (!std::strstr(source, "://")) return std::make_unique<romFileStream>(source);
    if (!transferSetUp()) return nullptr;
    auto installer = std::make_unique<ux9_romInstaller>();
    if (!installer->SetUrl(source)) return nullptr;
    return installer;
}

int rom(const char* source) {
    std::unique_ptr<FirmwareUpgrade> image = romSource(source);
    if (!image) return 1;
    std::printf("base_kib %ld\nbase_anon_kib %ld\n", peakRssKiB(), statusKiB("RssAnon:"));
    std::fflush(stdout);
    const auto t0 = std::chrono::steady_clock::now();
    if (!image->Open() || !image->loadVersionInfo() || !image->allocBuffers() ||
        !image->openRomFile("/tmp/firmware.rom") || !image->openToolFile("/tmp/firmware.too") ||
        image->streamRom() != 0)
        return 1;
    image->syncFiles();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    image->Close();
    std::printf("stream_s %.6f\n", seconds);
    return 0;
}

int install(const char* url, const char* target) {
    dl_config_init();
    zaproItem item;
    item.kind = "bin";
    item.usage = item.name = "cover.resource";
    item.path = target;
    item.value = url;
    zaproItemGroup group{&item};
    return makeBinUpgrader()->upgradeItems(group) ? 0 : 1;
}

int unpack(const char* phoneArchive, const char* members) {
    arcLimits limits;
    limits.nMaxMembers = static_cast<unsigned>(std::atoi(members));
    const auto t0 = std::chrono::steady_clock::now();
    arcWorkDir work("/tmp/zapro_tar_dir");
    bool ok = arcUnpack(phoneArchive, work, limits) == arcResult::Ok;
    std::printf("unpack_s %.6f\nunpacked %d\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), ok ? 1 : 0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_zaprop download URL PATH | md5 FILE | decrypt KEY FILE | rom FILE|URL | "
                             "install URL PATH | archive FILE MEMBERS\n");
        return 2;
    }
    std::printf("start_kib %ld\n", peakRssKiB());
    slogOpen("ZAPR", 0);
    const char* root = std::getenv("ZAPR_ROOT");
    setPhoneRoot(root ? root : "/");
    std::string op = argv[1];
    int rc = 2;
    if (op == "download" && argc == 4) rc = download(argv[2], argv[3]);
    if (op == "md5" && argc == 3) rc = md5(argv[2]);
    if (op == "decrypt" && argc == 4) rc = decrypt(argv[2], argv[3]);
    if (op == "rom" && argc == 3) rc = rom(argv[2]);
    if (op == "install" && argc == 4) rc = install(argv[2], argv[3]);
    if (op == "archive" && argc == 4) rc = unpack(argv[2], argv[3]);
    std::printf("peak_kib %ld\n", peakRssKiB());
    return rc;
}
