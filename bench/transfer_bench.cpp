// Download speed over HTTP on loopback: downloadFile against the curl command line on the
// same 256 MiB file from the same server, and a streamed read in 512 KiB pieces in a
// process of its own, with that process's peak RSS.
//
//   bench_transfer_bench [size-in-MiB]
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fileStream.h"
#include "log.h"
#include "platform/clock.h"
#include "platform/root.h"
#include "platform/transfer.h"

namespace {

// The size of each Read in the streamed run. The child's buffer is this big, so its memory does
// not grow with the file.
constexpr int kPiece = 512 * 1024;

// Seconds on the steady clock, which does not jump when the wall time is set. Only differences
// between two calls mean anything.
double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The real clock without the network wait's sleeps: the benchmark measures transfers.
class noSleepClock : public chClock {
public:
    int64_t monotonicMs() override { return static_cast<int64_t>(now() * 1000); }
    time_t wallSeconds() override { return time(nullptr); }
    // Returns at once and does not move monotonicMs forward, so code that sleeps towards a
    // deadline loops until the real time has passed.
    void sleepMs(int) override {}
};

// Starts a program with stdin and stderr on /dev/null, and with stdout on outFd, or inherited when
// outFd is negative. execv does no PATH search, so argv[0] has to be a path. The caller reaps the
// pid with waitFor.
pid_t spawn(const std::vector<std::string>& argv, int outFd = -1) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (outFd >= 0) dup2(outFd, 1);
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 2);
        execv(args[0], args.data());
        // Reached only when execv fails. _exit skips the exit handlers and the stdio buffers
        // copied from the parent, which exit would flush a second time.
        _exit(127);
    }
    return pid;
}

int waitFor(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal gives -1, which cannot be mistaken for exit status 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Writes mib blocks of 1 MiB. The fixed seed gives the same bytes on every run.
bool writeFile(const std::string& path, size_t mib) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    std::vector<char> block(1024 * 1024);
    std::mt19937 gen(7);
    for (char& c : block) c = static_cast<char>(gen());
    bool ok = true;
    for (size_t i = 0; i < mib && ok; ++i) {
        // Marks the block with its index modulo 256: block 255 starts with byte 255, block 256
        // with 0 again.
        block[0] = static_cast<char>(i);
        ok = fwrite(block.data(), 1, block.size(), f) == block.size();
    }
    return fclose(f) == 0 && ok;
}

int startServer(const std::string& dir, pid_t& pid) {
    std::string portFile = dir + "/port";
    pid = spawn({"/usr/bin/python3", std::string(ZAPR_SOURCE_DIR) + "/tests/support/testservers.py", "http", "--dir",
                 dir, "--port-file", portFile});
    // Polls for the port the server writes once it runs, 2000 times 10 ms or about 20 seconds. A
    // missing or still empty file counts as port 0 and is tried again.
    for (int i = 0; i < 2000; ++i) {
        FILE* f = fopen(portFile.c_str(), "r");
        int port = 0;
        if (f) {
            if (fscanf(f, "%d", &port) != 1) port = 0;
            fclose(f);
        }
        if (port > 0) return port;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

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

// Child mode: stream the URL in 512 KiB pieces, print "STREAM <bytes> <seconds> <peak KiB>".
int streamChild(const char* url) {
    noSleepClock clock;
    setPlatformClock(&clock);
    dl_config_init();
    ns_net::fileDownload stream;
    stream.m_strUrl = url;
    std::vector<char> buffer(kPiece);
    double start = now();
    if (!stream.Open()) return 1;
    long long total = 0;
    // Zero and negative results both end the loop and the child still exits 0, so main compares
    // the byte total with the file size to notice a short stream.
    for (int n; (n = stream.Read(buffer.data(), kPiece)) > 0;) total += n;
    stream.Close();
    double seconds = now() - start;
    printf("STREAM %lld %.6f %ld\n", total, seconds, peakRssKiB());
    return 0;
}

double mibps(double bytes, double seconds) { return bytes / (1024.0 * 1024.0) / seconds; }

double timeCurl(const std::string& url, const std::string& out) {
    double start = now();
    // With -f an HTTP error makes curl exit non-zero, so an error page is not timed as a download.
    // The time includes starting the curl process.
    int rc = waitFor(spawn({"/usr/bin/curl", "-s", "-f", "-o", out, url}));
    double seconds = now() - start;
    return rc == 0 ? seconds : -1;
}

double timeDownloadFile(const std::string& url, const char* phoneOut) {
    ns_net::fileDownload stream;
    double start = now();
    bool ok = stream.downloadFile(parseUrl(url), phoneOut);
    double seconds = now() - start;
    return ok ? seconds : -1;
}

}  // namespace

int main(int argc, char** argv) {
    // Comes before any setup, because the child runs this same binary and needs neither a
    // directory nor a server of its own.
    if (argc == 3 && strcmp(argv[1], "--stream") == 0) return streamChild(argv[2]);
    size_t mib = argc > 1 ? static_cast<size_t>(atol(argv[1])) : 256;
    slogOpen("ZAPR", 0);

    char templ[] = "/tmp/zapr-bench-XXXXXX";
    if (!mkdtemp(templ)) return 1;
    const std::string dir = templ;
    mkdir((dir + "/www").c_str(), 0755);
    mkdir((dir + "/tmp").c_str(), 0755);
    // With this root the phone path "/tmp/dl.bin" is the file tmp/dl.bin inside the temporary
    // directory, which the loop below unlinks.
    setPhoneRoot(dir);
    noSleepClock clock;
    setPlatformClock(&clock);
    dl_config_init();

    if (!writeFile(dir + "/www/big.bin", mib)) return 1;
    pid_t server = -1;
    int port = startServer(dir + "/www", server);
    if (port <= 0) return 1;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/big.bin";
    const double bytes = static_cast<double>(mib) * 1024 * 1024;

    // Alternate the two clients and keep the best of three each, so neither gets a cold cache.
    double curlBest = 1e9, dlBest = 1e9;
    for (int round = 0; round < 3; ++round) {
        double c = timeCurl(url, dir + "/tmp/curl.bin");
        double d = timeDownloadFile(url, "/tmp/dl.bin");
        if (c < 0 || d < 0) {
            fprintf(stderr, "download failed\n");
            kill(server, SIGTERM);
            return 1;
        }
        curlBest = std::min(curlBest, c);
        dlBest = std::min(dlBest, d);
        unlink((dir + "/tmp/curl.bin").c_str());
        unlink((dir + "/tmp/dl.bin").c_str());
    }

    int pipeFd[2];
    if (pipe(pipeFd) != 0) return 1;
    pid_t child = spawn({"/proc/self/exe", "--stream", url}, pipeFd[1]);
    // The parent has to drop its copy of the write end, or the read loop would never see end of
    // file.
    close(pipeFd[1]);
    std::string output;
    char chunk[256];
    for (ssize_t n; (n = read(pipeFd[0], chunk, sizeof chunk)) > 0;) output.append(chunk, static_cast<size_t>(n));
    close(pipeFd[0]);
    // Waits only after the pipe is drained, so a child blocked on a full pipe cannot hang both.
    int childRc = waitFor(child);
    long long streamed = 0;
    double streamSeconds = 0;
    long peakKiB = 0;
    // Takes the last "STREAM " so that other output on the child's stdout before it does no harm.
    size_t at = output.rfind("STREAM ");
    bool streamOk = childRc == 0 && at != std::string::npos &&
                    sscanf(output.c_str() + at, "STREAM %lld %lf %ld", &streamed, &streamSeconds, &peakKiB) == 3;

    kill(server, SIGTERM);
    waitFor(server);
    waitFor(spawn({"/bin/rm", "-rf", dir}));

    double curlRate = mibps(bytes, curlBest);
    double dlRate = mibps(bytes, dlBest);
    printf("file size               %zu MiB\n", mib);
    printf("curl command line       %8.1f MiB/s\n", curlRate);
    // For example, 256 MiB in 0.5 s is 512 MiB/s; against curl's 0.4 s, or 640 MiB/s, the ratio is
    // 0.80. The goals are only printed: missing one does not change the exit status.
    printf("downloadFile            %8.1f MiB/s  (ratio to curl %.2f, goal >= 0.90)\n", dlRate, dlRate / curlRate);
    if (!streamOk || streamed != static_cast<long long>(bytes)) {
        printf("streamed read           FAILED\n");
        return 1;
    }
    double streamRate = mibps(bytes, streamSeconds);
    printf("streamed read (512 KiB) %8.1f MiB/s  (ratio to curl %.2f)\n", streamRate, streamRate / curlRate);
    printf("streaming peak RSS      %8.1f MiB   (goal < 16 MiB)\n", peakKiB / 1024.0);
    return 0;
}
