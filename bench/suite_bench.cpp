// Every benchmark pair on this machine, in one run: the service's operation (bench_zaprop,
// the daemon, the pipeline bench) against the tool a user would pick instead, on the same
// input, server and sink, both as whole processes. Each pair is run several times in
// alternating order and the median of the per-round ratios is reported with its spread
// (lowest to highest round), since the machine is noisy. bench/run pins the suite, and with
// it both sides of every pair and the loopback servers, to one CPU set.
//
//   bench_suite_bench [--rounds N] [--mib N] [--only GROUP]
//     --mib: the downloads' size; --only: one group of rows, by the name it prints ("digests")
//
// Prints one table: work, ours, reference, ratio, spread, goal, verdict.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cfgCrypto.h"
#include "daemonRig.h"
#include "firmware/firmwareUpgrade.h"
#include "firmware/romBuilder.h"
#include "firmware/romInstaller.h"
#include "platform/runStatus.h"
#include "platform/transfer.h"
#include "netns.h"
#include "process.h"
#include "resourceFiles.h"
#include "romPlans.h"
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
    double low = 0, high = 0;  // the spread of the ratio over the rounds
    bool crosses = false;      // the goal lies inside the spread
};
std::vector<tableRow> g_rows;
std::vector<std::string> g_notes;  // printed under the table

std::string bin(const std::string& name) { return std::string(ZAPR_BINARY_DIR) + "/" + name; }

extern "C" char** environ;

// Starts argv with output in outFile and extraEnv added to ours; the pid, or -1.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
            const std::string& outFile) {
    std::vector<char*> args, envp;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    for (const std::string& e : extraEnv) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

bool exitedWell(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs argv to its end with output in outFile; seconds, or -1 when it failed. The wait
// blocks, so the figure has no polling step in it: both sides of a pair are timed alike.
double timed(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
             const std::string& outFile = "/dev/null") {
    auto t0 = benchClock::now();
    const pid_t pid = spawn(argv, env, outFile);
    if (pid < 0 || !exitedWell(pid)) return -1;
    return std::chrono::duration<double>(benchClock::now() - t0).count();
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

// How a pair's ratio is formed: reference time / our time for a rate (higher is better for
// us), our time / reference time for a job that has a time budget (lower is better).
enum ratioKind { RATIO_RATE, RATIO_COST };

// Runs both sides g_nRounds times, alternating which goes first; the median of the
// per-round ratios is given, and the medians of both times.
bool runPair(const side& ours, const side& ref, double& ourSeconds, double& refSeconds, tableRow& row,
             ratioKind kind = RATIO_RATE) {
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
        r.push_back(kind == RATIO_RATE ? tb / ta : ta / tb);
    }
    ourSeconds = median(a);
    refSeconds = median(b);
    row.ratio = median(r);
    row.low = *std::min_element(r.begin(), r.end());
    row.high = *std::max_element(r.begin(), r.end());
    return true;
}

// The verdict of a ratio row against its goal: the median decides, the spread is told.
void judge(tableRow& row, double goal, ratioKind kind) {
    row.met = kind == RATIO_RATE ? row.ratio >= goal : row.ratio <= goal;
    row.crosses = row.low < goal && goal < row.high;
}

void addThroughputRow(const std::string& work, double bytes, const side& ours, const side& ref, double goal) {
    double o = 0, f = 0;
    tableRow row;
    row.work = work;
    row.goal = fmt(">= %.2f", goal);
    if (!runPair(ours, ref, o, f, row)) {
        row.ours = "FAILED";
        g_rows.push_back(row);
        return;
    }
    const double mib = bytes / (1024.0 * 1024.0);
    row.ours = fmt("%.1f MiB/s", mib / o);
    row.reference = fmt("%.1f MiB/s", mib / f);
    judge(row, goal, RATIO_RATE);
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

// bench_zaprop's output for one operation; empty when it failed.
std::string zaprop(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::vector<std::string> argv{bin("bench/bench_zaprop")};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    return runProgram(argv, &out, 600000, env) == 0 ? out : std::string();
}

// The number of a "key N" line of bench_zaprop's output; -1 when it is not there.
double figure(const std::string& out, const std::string& key) {
    const std::string line = key + " ";
    for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1))
        if (at == 0 || out[at - 1] == '\n') return std::atof(out.c_str() + at + line.size());
    return -1;
}

// An HTTPS server on loopback signed by a test CA, the CA in the phone root for bench_zaprop.
struct tlsSite {
    tempDir pkiDir;
    testPki pki;
    std::unique_ptr<httpServer> server;
    std::vector<std::string> env;

    bool start(const testRoot& root, const std::string& dir, const std::vector<std::string>& baseEnv) {
        if (!makeTestPki(pkiDir.path(), pki)) return false;
        httpOptions tls;
        tls.certFile = pki.serverCert;
        tls.keyFile = pki.serverKey;
        server = std::make_unique<httpServer>(tls);
        root.write("/tmp/ca.pem", readHostFile(pki.caCert));
        env = baseEnv;
        env.push_back("ZAPROP_CA=/tmp/ca.pem");
        return server->start(dir);
    }
};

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
    addThroughputRow(work, bytes, ours, ref, 1.0);
}

void downloads(const testRoot& root, const std::vector<std::string>& env) {
    tempDir www;
    const size_t bytes = g_nMib * 1024 * 1024;
    const size_t tftpBytes = std::min<size_t>(bytes, 16u * 1024 * 1024);
    if (!writeRandom(www.file("big.bin"), bytes, 7) || !writeRandom(www.file("tftp.bin"), tftpBytes, 8)) return;

    httpServer http;
    if (http.start(www.path())) downloadRow("download HTTP", http.url("/big.bin"), bytes, root, {}, env);

    tlsSite https;
    if (https.start(root, www.path(), env))
        downloadRow("download HTTPS", https.server->url("/big.bin"), bytes, root, {"--cacert", https.pki.caCert},
                    https.env);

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
    addThroughputRow("MD5 of 64 MiB", static_cast<double>(bytes), ours, ref, 0.95);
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
    const std::string refIn = root.host("/tmp/enc.ref");
    const std::string refOut = root.host("/tmp/enc.plain");
    auto copyMaster = [=] { timed({"/bin/cp", master, ourFile}); };
    side dOurs{copyMaster,
               [=] { return timed({bin("bench/bench_zaprop"), "decrypt", "0123456789abcdef", "/tmp/enc.cfg"}, env); }};
    // The phone's decryption replaces the downloaded file by its plain text (a new file
    // renamed over it); openssl's output is moved over its input the same way.
    auto copyRef = [=] { timed({"/bin/cp", master, refIn}); };
    side dRef{copyRef,
              [=] {
                  return timed({"/bin/sh", "-c",
                                "openssl enc -d -aes-128-ecb -nopad -K 30313233343536373839616263646566 -in \"$1\" "
                                "-out \"$2\" && mv \"$2\" \"$1\"",
                                "sh", refIn, refOut});
              }};
    addThroughputRow("AES-128-ECB decrypt 16 MiB in place vs openssl+mv", static_cast<double>(cipher.size()), dOurs,
                     dRef, 0.95);
}

// ---- ROM image streaming -----------------------------------------------------------------

constexpr int kRomBlocks = 64;
const size_t kRomSizes[] = {32, 256};

// An image of about mib MiB: the installer tool, then firmware blocks verified by CRC-32
// and by byte sum in turn.
bool writeBenchRom(const std::string& hostPath, size_t mib) {
    romImagePlan plan;
    plan.name = "BENCH";
    plan.oem = "Zapro";
    plan.version = "2.0.0.1";
    const uint64_t blockBytes = static_cast<uint64_t>(mib) * 1024 * 1024 / kRomBlocks - 64;
    for (int i = 0; i < kRomBlocks; ++i) {
        romBlockPlan b;
        b.type = i == 0 ? romLayout::kBlockTool : 5;
        b.module = "m" + std::to_string(i);
        b.version = "1";
        b.verifyKind = i % 2 ? romLayout::kVerifyCrc : romLayout::kVerifySum;
        b.patternSize = i == 0 ? 4096 : blockBytes;
        plan.blocks.push_back(b);
    }
    std::string error;
    if (writeRomImage(plan, hostPath, error)) return true;
    std::fprintf(stderr, "%s\n", error.c_str());
    return false;
}

// Resident memory of a process (KiB): anonymous pages, its own, and file pages (the
// libraries and mapped files), shared with the phone's other processes.
struct rssFigures {
    long anon = -1;
    long file = -1;
};

rssFigures readRss(pid_t pid) {
    const std::string text = readHostFile("/proc/" + std::to_string(pid) + "/status");
    auto field = [&text](const char* name) {
        size_t at = text.find(name);
        return at == std::string::npos ? -1L : std::atol(text.c_str() + at + std::strlen(name));
    };
    return {field("RssAnon:"), field("RssFile:")};
}

void keepMost(rssFigures& most, const rssFigures& now) {
    most.anon = std::max(most.anon, now.anon);
    most.file = std::max(most.file, now.file);
}

// Waits for pid (our child) to end, sampling its memory every millisecond; true when it
// exited with 0. A child still running after timeoutSeconds is killed.
bool sampleUntilExit(pid_t pid, rssFigures& most, double timeoutSeconds = 600) {
    const auto deadline = benchClock::now() + std::chrono::duration<double>(timeoutSeconds);
    int status = 0;
    pid_t got = 0;
    while ((got = ::waitpid(pid, &status, WNOHANG)) == 0) {
        if (benchClock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return false;
        }
        keepMost(most, readRss(pid));
        ::usleep(1000);
    }
    return got == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The stream's own memory over the rounds (KiB): the most anonymous memory seen during the
// run less the figure the process gave just before its stream began.
struct streamMemory {
    long before = -1;
    long own = -1;
    long file = -1;
    std::vector<double> inside, outside;  // seconds in the stream and around it (start-up, exit)
};

bool measureStream(const std::string& source, const testRoot& root, const std::vector<std::string>& env,
                   streamMemory& m) {
    const std::string outFile = root.host("/tmp/zaprop.out");
    const auto t0 = benchClock::now();
    const pid_t pid = spawn({bin("bench/bench_zaprop"), "rom", source}, env, outFile);
    rssFigures most;
    if (pid < 0 || !sampleUntilExit(pid, most)) return false;
    const double wall = std::chrono::duration<double>(benchClock::now() - t0).count();
    const std::string out = readHostFile(outFile);
    const long before = static_cast<long>(figure(out, "base_anon_kib"));
    const double seconds = figure(out, "stream_s");
    if (before < 0 || seconds <= 0 || most.anon < 0) return false;
    m.before = std::max(m.before, before);
    m.own = std::max(m.own, most.anon - before);
    m.file = std::max(m.file, most.file);
    m.inside.push_back(seconds);
    m.outside.push_back(wall - seconds);
    return true;
}

std::string mib(long kib, const char* sign = "") { return sign + fmt("%.2f MiB", kib / 1024.0); }

void streamMemoryRow(const std::string& kind, const std::string& source, const testRoot& root,
                     const std::vector<std::string>& env, long limitKib) {
    streamMemory m;
    bool ok = true;
    for (int round = 0; round < std::min(g_nRounds, 3) && ok; ++round) ok = measureStream(source, root, env, m);
    tableRow row{"ROM 256 MiB " + kind + ": stream's own anon RSS", ok ? mib(m.own, "+") : "FAILED", "", 0,
                 limitKib > 0 ? "<= " + mib(limitKib) : "(shown)", ok && (limitKib <= 0 || m.own <= limitKib)};
    g_rows.push_back(row);
    if (!ok) return;
    g_notes.push_back("ROM " + kind + ": anon " + mib(m.before) + " before the stream; file pages (libraries, shared) " +
                      mib(m.file) + fmt("; the stream itself %.1f ms", median(m.inside) * 1000) +
                      fmt(", start-up and exit %.1f ms", median(m.outside) * 1000));
}

// What the live view costs a firmware install: the publisher's own CPU time against the
// stream's. The daemon's 256 MiB ROM stream from HTTP runs in this process, with the run
// status on and off in turns; the publisher counts the progress reports libcurl and the
// verifier gave it and the records it wrote. That many reports and writes are then timed on
// a publisher of its own, and their cost is set against the streaming thread's CPU time with
// the publisher off. Two whole streams cannot be told apart to 1%: one stream's CPU time
// swings by more than that on a shared machine, while the publisher's work timed apart
// resolves to a small fraction of it. The parts are timed hot in cache, so the figure is the
// work, not the misses it causes beside the stream.
double threadCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct statusStream {
    double cpu = -1;         // the streaming thread's CPU seconds, -1: failed
    runStatusCounts counts;  // what the publisher did during it
};

statusStream romStatusStream(const std::string& url, bool publish) {
    runStatus().enable(publish);
    const runStatusCounts before = runStatus().counts();
    ux9_romInstaller rom;
    const double t0 = threadCpuSeconds();
    runStatus().stage(runStage::firmware, url);
    const bool ok = rom.SetUrl(url.c_str()) && rom.Open() && rom.loadVersionInfo() && rom.allocBuffers() &&
                    rom.openRomFile("/tmp/firmware.rom") && rom.openToolFile("/tmp/firmware.too") && rom.streamRom() == 0;
    runStatus().end(ok, false);
    statusStream s;
    s.cpu = ok ? threadCpuSeconds() - t0 : -1;
    s.counts.reports = runStatus().counts().reports - before.reports;
    s.counts.writes = runStatus().counts().writes - before.writes;
    runStatus().enable(false);
    return s;
}

struct publisherCost {
    double perReport = 0, perWrite = 0;  // CPU seconds
    double of(const runStatusCounts& c) const {
        return static_cast<double>(c.reports) * perReport + static_cast<double>(c.writes) * perWrite;
    }
};

// One record write (a verdict forces it) and one byte report between writes, on a publisher
// of its own: a stream's share of reports, repeated for a few million, bytes growing all along.
publisherCost timePublisher(int64_t reports, int64_t total) {
    runStatusPublisher p("/tmp/zapro_status_cost");
    p.enable(true);
    p.stage(runStage::firmware, "http://127.0.0.1/fw.rom");
    publisherCost cost;
    const int kWrites = 300;
    double t0 = threadCpuSeconds();
    for (int i = 0; i < kWrites; ++i) p.verdict("installed");
    cost.perWrite = (threadCpuSeconds() - t0) / kWrites;

    const int64_t n = std::max<int64_t>(reports, 1), repeat = std::max<int64_t>(1, 4000000 / n);
    p.stage(runStage::firmware, "http://127.0.0.1/fw.rom");
    const int64_t writes = p.counts().writes;
    const int64_t step = std::max<int64_t>(1, total / n), all = n * repeat * step;
    t0 = threadCpuSeconds();
    for (int64_t i = 1; i <= n * repeat; ++i) p.bytes(i * step, all);
    const double spent = threadCpuSeconds() - t0 - static_cast<double>(p.counts().writes - writes) * cost.perWrite;
    cost.perReport = std::max(0.0, spent) / static_cast<double>(n * repeat);
    return cost;
}

void runStatusCostRow(const std::string& url, int64_t imageBytes) {
    dl_config_init();
    tableRow row{"ROM 256 MiB HTTP stream CPU, run status publisher's", "FAILED", "", 0, "<= 1.01", false};
    std::vector<double> shares, streams, costs, perReport, perWrite;
    runStatusCounts counts;
    for (int round = 0; round < g_nRounds; ++round) {
        const bool onFirst = round % 2 == 0;
        const statusStream a = romStatusStream(url, onFirst), b = romStatusStream(url, !onFirst);
        const statusStream& on = onFirst ? a : b;
        const statusStream& off = onFirst ? b : a;
        if (on.cpu <= 0 || off.cpu <= 0 || on.counts.reports == 0 || off.counts.reports != 0) {
            g_rows.push_back(row);
            return;
        }
        counts = on.counts;
        const publisherCost cost = timePublisher(on.counts.reports, imageBytes);
        shares.push_back(cost.of(on.counts) / off.cpu);
        streams.push_back(off.cpu);
        costs.push_back(cost.of(on.counts));
        perReport.push_back(cost.perReport);
        perWrite.push_back(cost.perWrite);
    }
    const double share = median(shares);
    row.ours = fmt("%.3f%% share", share * 100);
    row.reference = fmt("%.0f ms CPU", median(streams) * 1000);
    row.ratio = 1 + share;
    row.low = 1 + *std::min_element(shares.begin(), shares.end());
    row.high = 1 + *std::max_element(shares.begin(), shares.end());
    judge(row, 1.01, RATIO_COST);
    g_rows.push_back(row);
    const double spent = median(costs), write = median(perWrite);
    g_notes.push_back("run status: " + std::to_string(counts.reports) + " reports and " + std::to_string(counts.writes) +
                      " records a stream" + fmt(", %.1f ns a report", median(perReport) * 1e9) +
                      fmt(", %.1f us a record (timed apart);", write * 1e6) + fmt("\n  %.3f ms a stream", spent * 1000) +
                      fmt(" of the streaming thread's %.0f ms CPU,", median(streams) * 1000) +
                      fmt(" share %.3f%%", share * 100) + fmt(" (spread %.3f", (row.low - 1) * 100) +
                      fmt("-%.3f%%). With one record in 200 ms at most,", (row.high - 1) * 100) +
                      fmt("\n  a slower stream pays at most %.3f%% of a CPU for them.",
                          write * 1000 / runStatusPublisher::kWriteEveryMs * 100));
}

// The run status row's stream on its own: the 256 MiB image over HTTP.
void runStatusCost(const testRoot& root) {
    root.write("/boot/version.xml", "<rom name=\"BENCH\" OEM=\"Zapro\" version=\"2.0.0.0\">\n</rom>\n");
    ::mkdir(root.host("/tmp/www").c_str(), 0755);
    httpServer http;
    const std::string image = "/tmp/www/fw" + std::to_string(kRomSizes[1]) + ".rom";
    struct stat st {};
    if (!http.start(root.host("/tmp/www")) || !writeBenchRom(root.host(image), kRomSizes[1]) ||
        ::stat(root.host(image).c_str(), &st) != 0)
        return;
    runStatusCostRow(http.url(image.substr(8)), static_cast<int64_t>(st.st_size));
    for (const char* f : {"/tmp/firmware.rom", "/tmp/firmware.too", "/tmp/zapro_status_cost"}) removeFile(root.host(f));
    removeFile(root.host(image));
}

void romStreaming(const testRoot& root, const std::vector<std::string>& env) {
    root.write("/boot/version.xml", "<rom name=\"BENCH\" OEM=\"Zapro\" version=\"2.0.0.0\">\n</rom>\n");
    ::mkdir(root.host("/tmp/www").c_str(), 0755);
    httpServer http;
    if (!http.start(root.host("/tmp/www"))) return;
    const std::string ddOut = root.host("/tmp/dd.bin");
    const std::string curlOut = root.host("/tmp/curl.bin");
    const std::string romOut = root.host("/tmp/firmware.rom");
    const std::string toolOut = root.host("/tmp/firmware.too");
    auto clearOurs = [=] {
        removeFile(romOut);
        removeFile(toolOut);
    };
    // Our side as the tool's: a whole process, start-up and exit included, as dd and curl.
    const std::vector<std::string> verify{bin("zaprrom"), "verify", "--root", root.dir()};
    auto verifyRun = [verify](const std::string& source) {
        std::vector<std::string> argv = verify;
        argv.push_back(source);
        return timed(argv);
    };
    for (const size_t size : kRomSizes) {
        const std::string name = "fw" + std::to_string(size) + ".rom";
        const std::string image = root.host("/tmp/www/" + name);
        struct stat st {};
        if (!writeBenchRom(image, size) || ::stat(image.c_str(), &st) != 0) return;
        const double bytes = static_cast<double>(st.st_size);
        const std::string label = std::to_string(size) + " MiB";

        // Both sides end with their bytes on disk: the phone syncs the ROM before its tool
        // reads it, so dd syncs its copy (conv=fsync) too.
        side ours{clearOurs, [=] { return verifyRun(image); }};
        side dd{[=] { removeFile(ddOut); },
                [=] { return timed({"/bin/dd", "if=" + image, "of=" + ddOut, "bs=512k", "conv=fsync"}); }};
        addThroughputRow("ROM verify " + label + " file vs dd conv=fsync", bytes, ours, dd, 0.9);

        const std::string url = http.url("/" + name);
        side web{clearOurs, [=] { return verifyRun(url); }};
        side curl{[=] { removeFile(curlOut); },
                  [=] {
                      return timed({"/bin/sh", "-c", "curl -s -f -o \"$1\" \"$2\" && sync \"$1\"", "sh", curlOut, url});
                  }};
        addThroughputRow("ROM verify " + label + " HTTP vs curl+sync", bytes, web, curl, 0.9);
        if (size != kRomSizes[1]) removeFile(image);
    }
    clearOurs();
    removeFile(ddOut);
    removeFile(curlOut);

    // The memory of the daemon's own stream, in-process, 256 MiB from a file, HTTP and HTTPS.
    const std::string big = "/tmp/www/fw" + std::to_string(kRomSizes[1]) + ".rom";
    streamMemoryRow("file", big, root, env, 1024);
    streamMemoryRow("HTTP", http.url(big.substr(8)), root, env, 0);
    tlsSite https;
    if (https.start(root, root.host("/tmp/www"), env))
        streamMemoryRow("HTTPS", https.server->url(big.substr(8)), root, https.env, 2048);
    clearOurs();
    removeFile(root.host(big));
    g_notes.push_back("ROM limits: the verification (zlib's crc32, the byte sum) runs between each read and its\n"
                      "  write, on top of the copies dd makes. Memory: /proc/PID/status sampled every millisecond.");
}

// ---- resource install ----------------------------------------------------------------------

void resourceInstall(const testRoot& root, const std::vector<std::string>& env) {
    tempDir www;
    const size_t bytes = 64u * 1024 * 1024;
    if (!writeRandom(www.file("res.dat"), bytes, 11)) return;
    httpServer http;
    if (!http.start(www.path())) return;
    const std::string url = http.url("/res.dat");
    ::mkdir(root.host("/config/res").c_str(), 0755);
    const std::string target = root.host("/config/res/res.dat");
    const std::string refTemp = root.host("/tmp/ref.dat");
    auto clear = [=] {
        removeFile(target);
        removeFile(target + ".MD5");
        removeFile(refTemp);
    };
    side ours{clear, [=] { return timed({bin("bench/bench_zaprop"), "install", url, "/config/res/res.dat"}, env); }};
    // What a user would type: fetch into /tmp, digest, copy into place, drop the download.
    // The phone's install is durable (the file synced before it replaces the old one), so
    // the copy is synced too.
    side ref{clear, [=] {
                 return timed({"/bin/sh", "-c",
                               "curl -s -f -o \"$1\" \"$3\" && md5sum \"$1\" >/dev/null && cp \"$1\" \"$2\" && "
                               "sync \"$2\" && rm \"$1\"",
                               "sh", refTemp, target, url});
             }};
    tableRow row;
    row.work = "resource install 64 MiB vs curl+md5sum+cp+sync";
    row.goal = "<= 1.20";
    double o = 0, f = 0;
    if (!runPair(ours, ref, o, f, row, RATIO_COST)) {
        row.ours = "FAILED";
    } else {
        row.ours = fmt("%.1f ms", o * 1000);
        row.reference = fmt("%.1f ms", f * 1000);
        judge(row, 1.2, RATIO_COST);
    }
    g_rows.push_back(row);
    clear();
}

// ---- the configuration pipeline ----------------------------------------------------------

void pipeline() {
    tableRow row;
    row.work = "apply 20,000 keys vs direct ini writes";
    row.goal = "<= 1.50";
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
        // The spread of the rounds' ratios, printed by the benchmark beside the median.
        size_t spreadAt = out.find("spread ", at);
        if (spreadAt == std::string::npos ||
            std::sscanf(out.c_str() + spreadAt, "spread %lf-%lf", &row.low, &row.high) != 2)
            row.low = row.high = ratio;
        judge(row, 1.5, RATIO_COST);
        size_t cpuAt = out.find("apply / direct cpu = ");
        double cpu = 0;
        if (cpuAt != std::string::npos && std::sscanf(out.c_str() + cpuAt, "apply / direct cpu = %lf", &cpu) == 1)
            g_notes.push_back(fmt("apply: processor time %.2f times", cpu) +
                              " the direct writes' (both wait on the same fsyncs; the wall ratio follows the disk)");
    }
    g_rows.push_back(row);
}

// ---- the daemon: start-up, idle memory and the memory of a firmware install ---------------

void daemonFigures(const testRoot& root, const std::vector<std::string>& env) {
    root.write("/phone/resource/zaproTranslator.xml", readHostFile(sourcePath("resources/zaproTranslator.xml")));
    std::vector<double> starts;
    rssFigures idle;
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
            idle = readRss(daemon.pid());
        }
        daemon.signal(SIGTERM);
        daemon.wait(10000);
    }
    double startMs = median(starts) * 1000;
    g_rows.push_back({"daemon start to first status answer", fmt("%.1f ms", startMs), "", 0, "< 50 ms",
                      startMs < 50});
    g_rows.push_back({"daemon idle anonymous RSS", mib(idle.anon), "", 0, "< 2 MiB", idle.anon >= 0 && idle.anon < 2048});
    g_rows.push_back({"daemon idle file RSS (libraries, shared)", mib(idle.file), "", 0, "(shown)", true});
}

// The installer tool the image carries: it finds the ROM file and leaves the flash alone.
const char kBenchTool[] = "#!/bin/sh\nexit 0\n";

// The phone of the firmware rows: a T28 on 28.71.0.1 that the images' 28.72.0.1 upgrades.
void firmwarePhone(daemonRig& rig) {
    rig.installBasics();
    rig.root.write("/boot/version.xml", "<rom name=\"T28\" OEM=\"Zapro\" version=\"28.71.0.1\">\n</rom>\n");
    rig.root.write("/proc/hwversion", "28.0.0.4\n");
    rig.root.write("/phone/version", "[version]\nFIRMWARE_VERSION = 28.71.0.1\n");
    rig.root.write("/dev/mtd3", std::string(128 * 1024, '\xff'));
}

// The daemon's power-on run of a firmware item at url (its common file in site, served by
// http), the peers playing the GUI, network and configuration services: true when it ended
// in an install. Its memory, sampled, goes into most.
bool daemonInstalls(daemonRig& rig, const tempDir& site, const httpServer& http, const std::string& url,
                    rssFigures& most) {
    site.write("common.cfg", "#!version:1.0.0.1\nfirmware.url = " + url + "\n");
    rig.settings("bEnablePoweron = 1\nurl_priority = 1\nstrServerURL = " + http.url("/") + "\n",
                 "UnregisterOnReboot = 0\n");
    const bool peers = rig.startPeer(rig.gui, "app_hxPhone", {"0x30007=1", "0xb000b=1", "0xb000c=1", "0x10009=1"}) &&
                       rig.startPeer(rig.net, "netServer", {"0x2012=1"}) &&
                       rig.startPeer(rig.cfg, "configServer", {"0xd0006=1"});
    const pid_t pid = peers ? spawn({bin("autoServer"), "-m", "syslog", "-l", "any=6"}, rig.env,
                                    rig.root.host("/daemon.out"))
                            : -1;
    const bool ran = pid > 0 && sampleUntilExit(pid, most, 120);
    rig.sink.drain();
    return ran && rig.sink.has("install successfully\n");
}

// A firmware item of a 256 MiB image installed by the real daemon: its anonymous memory,
// sampled, at its most.
void daemonInstallMemory() {
    daemonRig rig;
    firmwarePhone(rig);
    tempDir site;
    site.write("install.sh", kBenchTool);
    site.write("fw.desc", "device_id 28\nname T28\noem Zapro\nversion 28.72.0.1\n"
                          "block type=2 module=installer version=1.0 verify=crc file=install.sh\n"
                          "block type=5 module=rootfs version=3.1 verify=crc size=" +
                              std::to_string(kRomSizes[1] << 20) + "\n");
    tableRow row{"daemon anon RSS during a 256 MiB firmware install", "FAILED", "", 0, "<= 4.00 MiB", false};
    httpServer http;
    if (runProgram({bin("zaprrom"), "build", site.file("fw.desc"), site.file("fw.rom")}, nullptr, 600000) != 0 ||
        !http.start(site.path())) {
        g_rows.push_back(row);
        return;
    }
    rssFigures most;
    if (daemonInstalls(rig, site, http, http.url("/fw.rom"), most)) {
        row.ours = mib(most.anon);
        row.met = most.anon <= 4096;
        g_notes.push_back("daemon install: file pages (libraries, shared) " + mib(most.file) + " at their most");
    } else {
        const std::string log = rig.sink.all();
        g_notes.push_back("daemon install did not end in an install; its log ends:\n" +
                          log.substr(log.size() > 1500 ? log.size() - 1500 : 0));
    }
    g_rows.push_back(row);
}

// ---- ROM resume --------------------------------------------------------------------------

constexpr uint64_t kResumeImageMiB = 64;
constexpr uint64_t kResumeCut = uint64_t{16} << 20;  // bytes one connection carries

struct cutSchedule {
    std::string cuts;      // the server's control line: where each request of the image ends
    uint64_t fetched = 0;  // the image bytes those requests carry
    std::string ranges;    // the Range each request asks, one a line ("" for none)
};

// The requests of one install over a link that breaks after kResumeCut bytes: the header
// prefetch (512 bytes), then streams that go on at the last verified block (block starts
// given) or, without resume, start at 0 every time (three attempts).
cutSchedule resumeSchedule(const std::vector<uint64_t>& blockStarts, uint64_t size, bool resumes) {
    cutSchedule s;
    s.cuts = "cuts=" + std::to_string(size);
    s.fetched = 512;
    s.ranges = "\n";
    uint64_t start = 0;
    for (int streams = 0; resumes || streams < 3; ++streams) {
        const uint64_t end = std::min(size, start + kResumeCut);
        s.cuts += "," + std::to_string(end);
        s.fetched += end - start;
        s.ranges += (start ? "bytes=" + std::to_string(start) + "-" : "") + "\n";
        if (end == size) break;
        if (resumes) start = *(std::upper_bound(blockStarts.begin(), blockStarts.end(), end) - 1);
    }
    return s;
}

// A 64 MiB image in 1 MiB blocks installed by the real daemon over a link cut every 16 MiB:
// the bytes fetched when each attempt goes on at the last verified block, against a server
// that ignores ranges (each attempt from the image's start, as without resume).
void romResumeRow() {
    tableRow row{"ROM 64 MiB, link cut every 16 MiB: fetched / image", "FAILED", "", 0, "<= 1.05", false};
    tempDir site;
    romImagePlan plan;
    plan.deviceId = 28;
    plan.name = "T28";
    plan.oem = "Zapro";
    plan.version = "28.72.0.1";
    plan.blocks.push_back(romBlock(romLayout::kBlockTool, "installer", "1.0", kBenchTool));
    for (uint64_t i = 0; i < kResumeImageMiB; ++i)
        plan.blocks.push_back(romPatternBlock(5, ("m" + std::to_string(i)).c_str(), "1", (uint64_t{1} << 20) - 64));
    std::string error;
    httpServer http;
    if (!writeRomImage(plan, site.file("fw.rom"), error) || !http.start(site.path())) {
        g_rows.push_back(row);
        return;
    }
    const std::string image = readHostFile(site.file("fw.rom"));
    const auto* bytes = reinterpret_cast<const unsigned char*>(image.data());
    std::vector<uint64_t> starts;
    for (uint64_t at = romLayout::get32(bytes + 4); at < image.size(); at += romLayout::get32(bytes + at + romLayout::kBlkTotalAt))
        starts.push_back(at);
    const double size = static_cast<double>(image.size());
    bool installed[2] = {false, false};
    double ratio[2] = {0, 0};
    for (int resumes = 1; resumes >= 0; --resumes) {
        daemonRig rig;
        firmwarePhone(rig);
        const cutSchedule schedule = resumeSchedule(starts, image.size(), resumes == 1);
        http.control("generation=" + std::to_string(resumes) + "\n" + schedule.cuts + "\n" +
                     (resumes ? "" : "ignore_range=1\n"));
        rssFigures most;
        const size_t before = http.requests().size();
        installed[resumes] = daemonInstalls(rig, site, http, http.url("/fw.rom"), most);
        ratio[resumes] = static_cast<double>(schedule.fetched) / size;
        // The schedule holds only when the daemon asked what it foresees.
        std::string asked;
        const std::vector<std::string> requests = http.requests();
        for (size_t i = before; i < requests.size(); ++i) {
            if (requests[i].rfind("GET /fw.rom ", 0) != 0) continue;
            const size_t at = requests[i].find(" range=") + 7;
            asked += requests[i].substr(at, requests[i].find(' ', at) - at) + "\n";
        }
        if (resumes && asked != schedule.ranges) {
            installed[resumes] = false;
            g_notes.push_back("ROM resume: asked ranges\n" + asked + "  foreseen\n" + schedule.ranges);
        }
    }
    // Ours and the reference in MiB fetched; the ratio is ours to the image's size.
    if (installed[1]) row.ours = fmt("%.1f MiB", ratio[1] * size / 1048576);
    row.reference = fmt("%.1f MiB", ratio[0] * size / 1048576) + (installed[0] ? "" : " failed");
    row.ratio = installed[1] ? ratio[1] : 0;
    row.met = installed[1] && ratio[1] <= 1.05;
    g_rows.push_back(row);
    g_notes.push_back("ROM resume: the bytes of each request as the cutting server's schedule ends them (the header\n"
                      "  prefetch as 512), ratio to the image; reference: a server that ignores Range, so each of\n"
                      "  the three attempts starts at 0 and the image never comes whole.");
}

std::string verdict(const tableRow& r) {
    std::string text = r.met ? "met" : "NOT MET";
    return r.crosses ? text + ", spread crosses the goal" : text;
}

void printTable() {
    std::printf("\n%-50s %14s %14s %6s %11s %12s  %s\n", "work", "ours", "reference", "ratio", "spread", "goal", "");
    std::printf("%s\n", std::string(130, '-').c_str());
    for (const tableRow& r : g_rows) {
        const bool paired = r.ratio > 0;
        const std::string spread = paired && r.high > 0 ? fmt("%.2f", r.low) + "-" + fmt("%.2f", r.high) : "";
        std::printf("%-50s %14s %14s %6s %11s %12s  %s\n", r.work.c_str(), r.ours.c_str(), r.reference.c_str(),
                    paired ? fmt("%.2f", r.ratio).c_str() : "", spread.c_str(), r.goal.c_str(), verdict(r).c_str());
    }
    std::printf("\nratios: reference time / our time for rates (higher is better), our time / reference time\n"
                "for the apply and the install (lower is better); medians over %d rounds, each pair run in\n"
                "alternating order on the same CPUs; spread: the lowest and highest round. Every side is a\n"
                "whole process, start-up and exit included. RSS: the most of any round.\n",
                g_nRounds);
    for (const std::string& note : g_notes) std::printf("%s\n", note.c_str());
}

// Where the run stood: the CPUs it may use, the load beside it and the load average.
void printConditions(const char* when) {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::string cpus;
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &set)) cpus += (cpus.empty() ? "" : ",") + std::to_string(c);
    std::string load = readHostFile("/proc/loadavg");
    load = load.substr(0, load.find(' ', load.find(' ', load.find(' ') + 1) + 1));
    const char* beside = std::getenv("ZAPR_BENCH_LOAD");
    std::printf("%s: CPUs %s; load average %s; beside it: %s\n", when, cpus.c_str(), load.c_str(),
                beside && *beside ? beside : "nothing started by the bench");
}

}  // namespace

// ---- archives ---------------------------------------------------------------------------

// 100,000 empty members (gzip, under a megabyte) decided and unpacked in-process: refused
// at the default member cap, then with the cap raised; tar -xzf of the same archive beside.
void archiveRows(const testRoot& root, const std::vector<std::string>& env) {
    std::vector<tarMember> members;
    for (int i = 0; i < 100000; ++i) members.push_back({tarMember::FILE, "m/" + std::to_string(i), ""});
    if (!makeTarArchive(root.host("/tmp/many.tar"), members, true)) return;
    for (const char* cap : {"4096", "100000"}) {
        const bool raised = std::strcmp(cap, "100000") == 0;
        std::string out = zaprop({"archive", "/tmp/many.tar", cap}, env);
        const double seconds = figure(out, "unpack_s");
        tableRow row;
        row.work = std::string("archive of 100,000 members, cap ") + cap;
        row.ours = fmt("%.0f ms", seconds * 1000) + fmt(", %.1f MiB peak", figure(out, "peak_kib") / 1024.0);
        row.goal = raised ? "unpacked" : "refused, < 1 s";
        row.met = seconds >= 0 && figure(out, "unpacked") == (raised ? 1 : 0) && (raised || seconds < 1.0);
        if (raised) {
            const std::string dir = root.host("/tmp/tar-ref");
            ::mkdir(dir.c_str(), 0755);
            row.reference = fmt("tar -xzf %.0f ms", timed({"/bin/tar", "-C", dir, "-xzf", root.host("/tmp/many.tar")}) * 1000);
            runProgram({"/bin/rm", "-rf", dir});
        }
        g_rows.push_back(row);
    }
}

// True when the group runs: every group without --only, else the one it names.
std::string g_strOnly;
bool runs(const char* group) {
    if (!g_strOnly.empty() && g_strOnly != group) return false;
    std::fprintf(stderr, "%s...\n", group);
    return true;
}

int main(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--rounds") == 0) g_nRounds = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--mib") == 0) g_nMib = static_cast<size_t>(std::max(1, std::atoi(argv[i + 1])));
        if (std::strcmp(argv[i], "--only") == 0) g_strOnly = argv[i + 1];
    }
    // Every server is on loopback: a namespace of our own keeps all of it on this machine.
    if (!enterPrivateNetwork()) std::fprintf(stderr, "no network namespace: the daemon install is left out\n");
    const bool isolated = readHostFile("/proc/self/net/dev").find("srv0") != std::string::npos;
    printConditions("start");
    testRoot root;
    for (const char* d : {"/tmp", "/config"}) ::mkdir(root.host(d).c_str(), 0755);
    const std::vector<std::string> env{"ZAPR_ROOT=" + root.dir()};
    if (runs("downloads")) downloads(root, env);
    if (runs("digests")) digests(root, env);
    if (runs("ROM streaming")) romStreaming(root, env);
    if (runs("run status")) runStatusCost(root);
    if (runs("resource install")) resourceInstall(root, env);
    if (runs("archives")) archiveRows(root, env);
    if (runs("pipeline")) pipeline();
    if (runs("daemon")) daemonFigures(root, env);
    if (isolated && runs("daemon install")) daemonInstallMemory();
    if (isolated && runs("ROM resume")) romResumeRow();
    printTable();
    printConditions("end");
    return 0;
}
