// ROM image streaming: a 64-block image through the verifier into the ROM file (fsynced,
// as before the installer tool runs), from a local file and from loopback HTTP, against
// `dd bs=512k conv=fsync` of the same bytes and `curl` of the same URL. Each streaming run
// is a process of its own, so its peak RSS is the verifier's.
//
//   bench_rom_bench [size-in-MiB ...]     (default: 32 256)
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fileStream.h"
#include "firmware/firmwareUpgrade.h"
#include "firmware/romBuilder.h"
#include "log.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/root.h"
#include "platform/transfer.h"
#include "process.h"
#include "servers.h"

namespace {

constexpr int kBlocks = 64;
constexpr int kRounds = 3;

double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The real clock without the network wait's sleeps: the benchmark measures transfers.
class noSleepClock : public chClock {
public:
    int64_t monotonicMs() override { return static_cast<int64_t>(now() * 1000); }
    time_t wallSeconds() override { return time(nullptr); }
    void sleepMs(int) override {}
};

long peakRssKiB() {
    FILE* f = fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long kib = -1;
    while (fgets(line, sizeof line, f))
        if (strncmp(line, "VmHWM:", 6) == 0) kib = atol(line + 6);
    fclose(f);
    return kib;
}

// The verifier reading the transfer stream, as the installer does.
class httpRom : public FirmwareUpgrade, public ns_net::fileDownload {
public:
    explicit httpRom(const std::string& url) : FirmwareUpgrade(256, 524288, true) { m_strUrl = url; }
    bool Open() override { return fileDownload::Open(); }
    int Read(char* buffer, int size) override { return fileDownload::Read(buffer, size); }
    bool Close() override { return fileDownload::Close(); }
};

// Child mode: stream the image (a phone path or a URL) into the phone root's ROM file,
// print "ROMBENCH <seconds> <peak KiB> <peak KiB before the stream>".
int streamChild(const std::string& root, const std::string& source) {
    noSleepClock clock;
    setPlatformClock(&clock);
    slogOpen("ZAPR", 0);
    setPhoneRoot(root);
    const bool http = source.rfind("http", 0) == 0;
    if (http) dl_config_init();
    const long baseKiB = peakRssKiB();
    httpRom fromHttp(source);
    romFileStream fromFile(source);
    FirmwareUpgrade& rom = http ? static_cast<FirmwareUpgrade&>(fromHttp) : fromFile;
    double start = now();
    if (!rom.Open() || !rom.loadVersionInfo() || !rom.allocBuffers() || !rom.openRomFile("/tmp/firmware.rom") ||
        !rom.openToolFile("/tmp/firmware.too"))
        return 1;
    if (rom.streamRom() != 0) return 2;
    // What installTool does before the tool runs.
    uniqueFd out = fsOpenFd("/tmp/firmware.rom", O_RDONLY);
    fsSyncFd(out.get());
    rom.closeFiles();
    fsSyncPath("/tmp");
    double seconds = now() - start;
    rom.Close();
    printf("ROMBENCH %.6f %ld %ld\n", seconds, peakRssKiB(), baseKiB);
    return 0;
}

double mbps(double bytes, double seconds) { return bytes / 1e6 / seconds; }

struct sizeResult {
    size_t mib;
    double dd, curl, file, http;  // best seconds
    long fileKiB, httpKiB;        // peak RSS of the streaming process
    long fileBaseKiB, httpBaseKiB;  // the same before the stream began
};

bool streamOnce(const std::string& root, const std::string& source, double& best, long& peakKiB, long& baseKiB) {
    std::string out;
    int rc = runProgram({"/proc/self/exe", "--stream", root, source}, &out, 120000);
    double seconds = 0;
    long kib = 0, base = 0;
    size_t at = out.rfind("ROMBENCH ");
    if (rc != 0 || at == std::string::npos ||
        sscanf(out.c_str() + at, "ROMBENCH %lf %ld %ld", &seconds, &kib, &base) != 3)
        return false;
    best = std::min(best, seconds);
    peakKiB = std::max(peakKiB, kib);
    baseKiB = std::max(baseKiB, base);
    return true;
}

double timed(const std::vector<std::string>& argv) {
    std::string ignored;
    double start = now();
    int rc = runProgram(argv, &ignored, 120000);
    return rc == 0 ? now() - start : -1;
}

bool measure(const std::string& dir, size_t mib, const httpServer& server, sizeResult& r) {
    const std::string name = "fw" + std::to_string(mib) + ".rom";
    const std::string image = dir + "/www/" + name;
    romImageSpec spec;
    spec.deviceId = 0;
    spec.name = "BENCH";
    spec.oem = "Zapro";
    spec.version = "2.0.0.1";
    const uint64_t blockBytes = static_cast<uint64_t>(mib) * 1024 * 1024 / kBlocks - 64;
    for (int i = 0; i < kBlocks; ++i) {
        romBlockSpec b;
        b.type = i == 0 ? 2 : 5;
        b.module = "m" + std::to_string(i);
        b.version = "1";
        b.verifyKind = i % 2 ? 1 : 2;
        b.patternSize = i == 0 ? 4096 : blockBytes;
        spec.blocks.push_back(b);
    }
    std::string error;
    if (!writeRomImage(spec, image, error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return false;
    }
    const std::string url = server.url("/" + name);
    r = sizeResult{mib, 1e9, 1e9, 1e9, 1e9, 0, 0, 0, 0};
    // Alternate the four so none gets a cold or a warm cache alone; best of three each.
    for (int round = 0; round < kRounds; ++round) {
        double dd = timed({"/bin/dd", "if=" + image, "of=" + dir + "/tmp/dd.bin", "bs=512k", "conv=fsync"});
        double curl = timed({"/usr/bin/curl", "-s", "-f", "-o", dir + "/tmp/curl.bin", url});
        if (dd < 0 || curl < 0) return false;
        r.dd = std::min(r.dd, dd);
        r.curl = std::min(r.curl, curl);
        unlink((dir + "/tmp/dd.bin").c_str());
        unlink((dir + "/tmp/curl.bin").c_str());
        if (!streamOnce(dir, "/www/" + name, r.file, r.fileKiB, r.fileBaseKiB) ||
            !streamOnce(dir, url, r.http, r.httpKiB, r.httpBaseKiB)) {
            fprintf(stderr, "streaming %zu MiB failed\n", mib);
            return false;
        }
    }
    unlink(image.c_str());
    unlink((dir + "/tmp/firmware.rom").c_str());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && strcmp(argv[1], "--stream") == 0) return streamChild(argv[2], argv[3]);
    std::vector<size_t> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(static_cast<size_t>(atol(argv[i])));
    if (sizes.empty()) sizes = {32, 256};
    slogOpen("ZAPR", 0);

    tempDir work;
    const std::string& dir = work.path();
    for (const char* sub : {"/www", "/tmp", "/boot", "/proc"}) mkdir((dir + sub).c_str(), 0755);
    FILE* version = fopen((dir + "/boot/version.xml").c_str(), "w");
    if (!version) return 1;
    fputs("<rom name=\"BENCH\" OEM=\"Zapro\" version=\"2.0.0.0\">\n</rom>\n", version);
    fclose(version);
    httpServer server;
    if (!server.start(dir + "/www")) return 1;

    std::vector<sizeResult> results;
    bool ok = true;
    for (size_t mib : sizes) {
        sizeResult r{};
        if (!(ok = measure(dir, mib, server, r))) break;
        results.push_back(r);
    }
    server.stop();
    if (!ok) return 1;

    printf("image (64 blocks)  dd MB/s  file MB/s  file/dd  curl MB/s  http MB/s  http/curl  peak RSS file, http (before stream)\n");
    for (const sizeResult& r : results) {
        const double bytes = static_cast<double>(r.mib) * 1024 * 1024;
        printf("%4zu MiB %15.1f %10.1f %8.2f %10.1f %10.1f %10.2f  %5.1f MiB (%4.1f), %5.1f MiB (%4.1f)\n", r.mib,
               mbps(bytes, r.dd), mbps(bytes, r.file), r.dd / r.file, mbps(bytes, r.curl), mbps(bytes, r.http),
               r.curl / r.http, r.fileKiB / 1024.0, r.fileBaseKiB / 1024.0, r.httpKiB / 1024.0, r.httpBaseKiB / 1024.0);
    }
    printf("goal: file/dd >= 0.80, http/curl >= 0.80, peak RSS < 8 MiB whatever the size\n");
    return 0;
}
