// Every benchmark pair on this machine, in one run: the service's operation (bench_zaprop,
// the daemon, the pipeline bench) against the tool a user would pick instead, on the same
// input, server and sink. Each pair is run several times in alternating order and the
// median of the per-round ratios is reported, since the machine is noisy.
//
//   bench_suite_bench [--rounds N] [--mib N]
//
// Prints one table: work, ours, reference, ratio, goal, verdict.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cfgCrypto.h"
#include "process.h"
#include "servers.h"
#include "testRoot.h"

namespace {

using benchClock = std::chrono::steady_clock;

int g_nRounds = 5;
size_t g_nMib = 64;

struct tableRow {
    std::string work;
    std::string ours;
    std::string reference;
    double ratio = 0;
    std::string goal;
    bool met = false;
};
std::vector<tableRow> g_rows;

std::string bin(const std::string& name) { return std::string(ZAPR_BINARY_DIR) + "/" + name; }

// Runs argv to its end with output in outFile; seconds, or -1 when it failed.
double timed(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
             const std::string& outFile = "/dev/null") {
    childProcess child;
    auto t0 = benchClock::now();
    if (!child.start(argv, outFile, env)) return -1;
    int rc = child.wait(600000);
    double seconds = std::chrono::duration<double>(benchClock::now() - t0).count();
    return rc == 0 ? seconds : -1;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string fmt(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// One side of a pair: prepares its round (not timed), then runs.
struct side {
    std::function<void()> prepare;
    std::function<double()> run;
};

// Runs both sides g_nRounds times, alternating which goes first; the per-round ratio is
// reference time / our time (higher is better for us). Medians of both times are given.
bool runPair(const side& ours, const side& ref, double& ourSeconds, double& refSeconds, double& ratio) {
    std::vector<double> a, b, r;
    for (int round = 0; round < g_nRounds; ++round) {
        double ta = 0, tb = 0;
        for (int turn = 0; turn < 2; ++turn) {
            bool oursNow = (turn == 0) == (round % 2 == 0);
            const side& s = oursNow ? ours : ref;
            if (s.prepare) s.prepare();
            double t = s.run();
            if (t < 0) return false;
            (oursNow ? ta : tb) = t;
        }
        a.push_back(ta);
        b.push_back(tb);
        r.push_back(tb / ta);
    }
    ourSeconds = median(a);
    refSeconds = median(b);
    ratio = median(r);
    return true;
}

void addThroughputRow(const std::string& work, double bytes, const side& ours, const side& ref, double goal) {
    double o = 0, f = 0, ratio = 0;
    tableRow row;
    row.work = work;
    row.goal = fmt(">= %.2f", goal);
    if (!runPair(ours, ref, o, f, ratio)) {
        row.ours = "FAILED";
        g_rows.push_back(row);
        return;
    }
    const double mib = bytes / (1024.0 * 1024.0);
    row.ours = fmt("%.1f MiB/s", mib / o);
    row.reference = fmt("%.1f MiB/s", mib / f);
    row.ratio = ratio;
    row.met = ratio >= goal;
    g_rows.push_back(row);
}

bool writeRandom(const std::string& path, size_t bytes, unsigned seed) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    std::vector<char> block(1024 * 1024);
    std::mt19937 gen(seed);
    for (char& c : block) c = static_cast<char>(gen());
    bool ok = true;
    for (size_t done = 0; done < bytes && ok; done += block.size()) {
        block[0] = static_cast<char>(done >> 20);
        size_t n = std::min(block.size(), bytes - done);
        ok = std::fwrite(block.data(), 1, n, f) == n;
    }
    return std::fclose(f) == 0 && ok;
}

void removeFile(const std::string& path) { ::unlink(path.c_str()); }

// ---- downloads ------------------------------------------------------------------------

void downloadRow(const std::string& work, const std::string& url, double bytes, const testRoot& root,
                 const std::vector<std::string>& curlExtra, const std::vector<std::string>& env) {
    const std::string ourOut = root.host("/tmp/dl.bin");
    const std::string refOut = root.host("/tmp/curl.bin");
    side ours{[=] { removeFile(ourOut); },
              [=] { return timed({bin("bench/bench_zaprop"), "download", url, "/tmp/dl.bin"}, env); }};
    std::vector<std::string> curl{"/usr/bin/curl", "-s", "-f", "-o", refOut};
    curl.insert(curl.end(), curlExtra.begin(), curlExtra.end());
    curl.push_back(url);
    side ref{[=] { removeFile(refOut); }, [=] { return timed(curl); }};
    addThroughputRow(work, bytes, ours, ref, 0.9);
}

void downloads(const testRoot& root, const std::vector<std::string>& env) {
    tempDir www;
    const size_t bytes = g_nMib * 1024 * 1024;
    const size_t tftpBytes = std::min<size_t>(bytes, 16u * 1024 * 1024);
    if (!writeRandom(www.file("big.bin"), bytes, 7) || !writeRandom(www.file("tftp.bin"), tftpBytes, 8)) return;

    httpServer http;
    if (http.start(www.path())) downloadRow("download HTTP", http.url("/big.bin"), bytes, root, {}, env);

    tempDir pkiDir;
    testPki pki;
    if (makeTestPki(pkiDir.path(), pki)) {
        httpOptions tls;
        tls.certFile = pki.serverCert;
        tls.keyFile = pki.serverKey;
        httpServer https(tls);
        root.write("/tmp/ca.pem", readHostFile(pki.caCert));
        std::vector<std::string> tlsEnv = env;
        tlsEnv.push_back("ZAPROP_CA=/tmp/ca.pem");
        if (https.start(www.path()))
            downloadRow("download HTTPS", https.url("/big.bin"), bytes, root, {"--cacert", pki.caCert}, tlsEnv);
    }

    ftpServer ftp;
    if (ftp.start(www.path())) downloadRow("download FTP", ftp.url("/big.bin"), bytes, root, {}, env);

    tftpServer tftp;
    if (tftp.start(www.path()))
        downloadRow("download TFTP (block 1468)", tftp.url("/tftp.bin"), tftpBytes, root, {"--tftp-blksize", "1468"},
                    env);
    tftpServer tftp512(true);
    if (tftp512.start(www.path()))
        downloadRow("download TFTP (block 512)", tftp512.url("/tftp.bin"), tftpBytes, root, {"--tftp-no-options"},
                    env);
}

// ---- digests and decryption -------------------------------------------------------------

void digests(const testRoot& root, const std::vector<std::string>& env) {
    const size_t bytes = 64u * 1024 * 1024;
    const std::string file = root.host("/tmp/md5.bin");
    if (!writeRandom(file, bytes, 9)) return;
    side ours{nullptr, [=] { return timed({bin("bench/bench_zaprop"), "md5", "/tmp/md5.bin"}, env); }};
    side ref{nullptr, [=] { return timed({"/usr/bin/openssl", "dgst", "-md5", file}); }};
    addThroughputRow("MD5 of 64 MiB", static_cast<double>(bytes), ours, ref, 0.8);
    removeFile(file);

    // Configuration text, as a phone decrypts it: AES-128-ECB, whole blocks.
    std::string plain = "#!version:1.0.0.1\n";
    for (int i = 0; plain.size() < 16u * 1024 * 1024; ++i)
        plain += "account.1.label_" + std::to_string(i) + " = desk phone number " + std::to_string(i) + "\n";
    unsigned char key[kCfgAesKeySize];
    aesKeyFromText("0123456789abcdef", key);
    std::string cipher;
    if (!encryptConfigData(plain, key, cipher)) return;
    root.write("/tmp/enc.master", cipher);
    const std::string master = root.host("/tmp/enc.master");
    const std::string ourFile = root.host("/tmp/enc.cfg");
    const std::string refOut = root.host("/tmp/enc.plain");
    auto copyMaster = [=] { timed({"/bin/cp", master, ourFile}); };
    side dOurs{copyMaster,
               [=] { return timed({bin("bench/bench_zaprop"), "decrypt", "0123456789abcdef", "/tmp/enc.cfg"}, env); }};
    side dRef{[=] { removeFile(refOut); },
              [=] {
                  return timed({"/usr/bin/openssl", "enc", "-d", "-aes-128-ecb", "-nopad", "-K",
                                "30313233343536373839616263646566", "-in", master, "-out", refOut});
              }};
    addThroughputRow("AES-128-ECB decrypt 16 MiB", static_cast<double>(cipher.size()), dOurs, dRef, 0.8);
}

// ---- the configuration pipeline ----------------------------------------------------------

void pipeline() {
    tableRow row;
    row.work = "apply 20,000 keys vs direct ini writes";
    row.goal = "<= 3.00";
    std::string out;
    int rc = runProgram({bin("bench/bench_pipeline_bench")}, &out, 600000);
    // The first scenario (a section per object) is the one the goal is for.
    size_t at = out.find("apply / direct = ");
    size_t applyAt = out.find("apply ");
    size_t directAt = out.find("direct ");
    double ratio = 0, apply = 0, direct = 0;
    if (rc != 0 || at == std::string::npos || std::sscanf(out.c_str() + at, "apply / direct = %lf", &ratio) != 1) {
        row.ours = "FAILED";
    } else {
        std::sscanf(out.c_str() + applyAt, "apply %lf", &apply);
        std::sscanf(out.c_str() + directAt, "direct %lf", &direct);
        row.ours = fmt("%.1f ms", apply);
        row.reference = fmt("%.1f ms", direct);
        row.ratio = ratio;
        row.met = ratio <= 3.0;
    }
    g_rows.push_back(row);
}

// ---- the daemon: start-up and idle memory ---------------------------------------------------

long statusKiB(pid_t pid, const char* field) {
    std::string text = readHostFile("/proc/" + std::to_string(pid) + "/status");
    size_t at = text.find(field);
    return at == std::string::npos ? -1 : std::atol(text.c_str() + at + std::strlen(field));
}

void daemonFigures(const testRoot& root, const std::vector<std::string>& env) {
    root.write("/phone/resource/zaproTranslator.xml", readHostFile(sourcePath("resources/zaproTranslator.xml")));
    std::vector<double> starts;
    long anon = -1, total = -1;
    for (int round = 0; round < g_nRounds * 2; ++round) {
        childProcess daemon;
        auto t0 = benchClock::now();
        if (!daemon.start({bin("autoServer"), "-byzero"}, "/dev/null", env)) return;
        bool up = false;
        for (int i = 0; i < 5000 && !up; ++i) up = runProgram({bin("zaprctl"), "status"}, nullptr, 5000, env) == 0;
        starts.push_back(std::chrono::duration<double>(benchClock::now() - t0).count());
        if (!up) return;
        if (round == 0) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            anon = statusKiB(daemon.pid(), "RssAnon:");
            total = statusKiB(daemon.pid(), "VmRSS:");
        }
        daemon.signal(SIGTERM);
        daemon.wait(10000);
    }
    double startMs = median(starts) * 1000;
    g_rows.push_back({"daemon start to first status answer", fmt("%.1f ms", startMs), "", 0, "< 50 ms",
                      startMs < 50});
    g_rows.push_back({"daemon idle anonymous RSS", fmt("%.2f MiB", anon / 1024.0), "", 0, "< 2 MiB",
                      anon >= 0 && anon < 2048});
    g_rows.push_back({"daemon idle total RSS", fmt("%.2f MiB", total / 1024.0), "", 0, "(shown)", true});
}

void printTable() {
    std::printf("\n%-42s %14s %14s %7s %9s  %s\n", "work", "ours", "reference", "ratio", "goal", "");
    std::printf("%s\n", std::string(96, '-').c_str());
    for (const tableRow& r : g_rows)
        std::printf("%-42s %14s %14s %7s %9s  %s\n", r.work.c_str(), r.ours.c_str(), r.reference.c_str(),
                    r.ratio > 0 ? fmt("%.2f", r.ratio).c_str() : "", r.goal.c_str(), r.met ? "met" : "NOT MET");
    std::printf("\nratios: reference time / our time for rates (higher is better), our time / reference time\n"
                "for the apply (lower is better); medians over %d alternating rounds.\n",
                g_nRounds);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--rounds") == 0) g_nRounds = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--mib") == 0) g_nMib = static_cast<size_t>(std::max(1, std::atoi(argv[i + 1])));
    }
    testRoot root;
    for (const char* d : {"/tmp", "/config"}) ::mkdir(root.host(d).c_str(), 0755);
    const std::vector<std::string> env{"ZAPR_ROOT=" + root.dir()};
    std::fprintf(stderr, "downloads...\n");
    downloads(root, env);
    std::fprintf(stderr, "digests...\n");
    digests(root, env);
    std::fprintf(stderr, "pipeline...\n");
    pipeline();
    std::fprintf(stderr, "daemon...\n");
    daemonFigures(root, env);
    printTable();
    return 0;
}
