// Configuration pipeline: an M7 file of 20,000 keys against a generated map of 2,000
// objects, applied into a temporary phone root. Reports keys per second for reading,
// translating and applying, how often each ini file was written (renames seen by
// inotify), and the apply against writing the same ini files directly: the two sides run
// next to each other in every round, in alternating order, and the ratio is the median of
// the rounds' ratios with their spread.
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "autoParser.h"
#include "log.h"
#include "platform/files.h"
#include "platform/root.h"
#include "platform/settings.h"
#include "testSeams.h"
#include "zaproTranslator.h"

namespace {

constexpr int kObjects = 2000;
constexpr int kItemsPerObject = 10;
constexpr int kObjectsPerFile = 20;
constexpr int kFiles = kObjects / kObjectsPerFile;
constexpr int kRounds = 7;

using benchClock = std::chrono::steady_clock;

double secondsSince(benchClock::time_point start) {
    return std::chrono::duration<double>(benchClock::now() - start).count();
}

// Processor time of this process, in user mode or in the kernel: what the disk's queue
// leaves out.
double cpuSeconds(bool bSystem) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const timeval& t = bSystem ? usage.ru_stime : usage.ru_utime;
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
}
double cpuSeconds() { return cpuSeconds(false) + cpuSeconds(true); }

std::string targetFile(int object) { return "/config/bench/file" + std::to_string(object / kObjectsPerFile) + ".ini"; }

// Layout A gives every object a section of its own (20 sections per file); layout B puts
// the objects of one file into one section, so that only the file changes between groups.
bool g_bSectionPerObject = true;
std::string sectionOf(int o) { return "sec" + std::to_string(g_bSectionPerObject ? o : o / kObjectsPerFile); }
std::string keyOf(int o, int i) {
    return g_bSectionPerObject ? "key" + std::to_string(i) : "key" + std::to_string(o) + "_" + std::to_string(i);
}

std::string mapText() {
    std::string xml = "<?xml version=\"1.0\"?>\n<zaproTranslator>\n<cfg>\n";
    for (int o = 0; o < kObjects; ++o) {
        xml += "<object name=\"obj" + std::to_string(o) + "\" path=\"" + targetFile(o) + "\" section=\"" +
               sectionOf(o) + "\">";
        for (int i = 0; i < kItemsPerObject; ++i)
            xml += "<item name=\"item" + std::to_string(i) + "\" key=\"" + keyOf(o, i) + "\"/>";
        xml += "</object>\n";
    }
    return xml + "</cfg>\n</zaproTranslator>\n";
}

std::string value(int o, int i) { return "value-" + std::to_string(o) + "-" + std::to_string(i); }

std::string m7Text() {
    std::string text = "#!version:1.0.0.1\n";
    for (int o = 0; o < kObjects; ++o)
        for (int i = 0; i < kItemsPerObject; ++i)
            text += "obj" + std::to_string(o) + ".item" + std::to_string(i) + " = " + value(o, i) + "\n";
    return text;
}

// What the apply should leave behind, written by hand.
std::map<std::string, std::string> directFiles() {
    std::map<std::string, std::string> files;
    for (int o = 0; o < kObjects; ++o) {
        std::string& text = files[targetFile(o)];
        if (g_bSectionPerObject || o % kObjectsPerFile == 0) text += "[" + sectionOf(o) + "]\n";
        for (int i = 0; i < kItemsPerObject; ++i) text += keyOf(o, i) + "=" + value(o, i) + "\n";
    }
    return files;
}

// A fresh phone root per round, removed afterwards.
class benchRoot {
public:
    benchRoot() {
        char templ[] = "/tmp/zapr-bench-XXXXXX";
        if (::mkdtemp(templ)) m_strDir = templ;
        setPhoneRoot(m_strDir);
        settingsSeamReset();
        for (const char* d : {"/config", "/config/bench", "/config/system", "/tmp"}) fsMakeDir(d);
    }
    ~benchRoot() {
        settingsSeamReset();
        setPhoneRoot("/");
        std::string cmd = "rm -rf '" + m_strDir + "'";
        if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", m_strDir.c_str());
    }
    const std::string& dir() const { return m_strDir; }

private:
    std::string m_strDir;
};

// Counts the files that appear (by rename or creation) in one directory.
class writeCounter {
public:
    explicit writeCounter(const std::string& hostDir) {
        m_nFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (m_nFd >= 0) inotify_add_watch(m_nFd, hostDir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
    }
    ~writeCounter() {
        if (m_nFd >= 0) ::close(m_nFd);
    }
    // name -> number of times a finished version of it appeared
    std::map<std::string, int> drain() {
        std::map<std::string, int> counts;
        alignas(inotify_event) char buffer[1 << 16];
        for (ssize_t n; (n = ::read(m_nFd, buffer, sizeof(buffer))) > 0;) {
            for (char* p = buffer; p < buffer + n;) {
                auto* ev = reinterpret_cast<inotify_event*>(p);
                std::string name = ev->len ? ev->name : "";
                // A temporary file closed after writing is not yet a version of the target.
                if ((ev->mask & IN_MOVED_TO) || ((ev->mask & IN_CLOSE_WRITE) && name.rfind(".ini") + 4 == name.size()))
                    ++counts[name];
                p += sizeof(inotify_event) + ev->len;
            }
        }
        return counts;
    }

private:
    int m_nFd = -1;
};


struct roundResult {
    double read = 0, translate = 0, apply = 0, direct = 0;
    double cpuApply = 0, cpuDirect = 0, sysApply = 0, sysDirect = 0;
    int minWrites = 0, maxWrites = 0, files = 0;
    bool same = true;
};

// The same ini files written directly, as durably as the store writes them.
double writeDirect(const std::map<std::string, std::string>& direct, double& cpu, double& sys) {
    benchRoot root;
    const double c0 = cpuSeconds(), s0 = cpuSeconds(true);
    auto t0 = benchClock::now();
    for (const auto& f : direct) fsWriteFileAtomic(f.first.c_str(), f.second);
    const double wall = secondsSince(t0);
    cpu = cpuSeconds() - c0;
    sys = cpuSeconds(true) - s0;
    return wall;
}

roundResult runRound(const std::string& m7, const std::map<std::string, std::string>& direct, bool bDirectFirst) {
    roundResult r;
    if (bDirectFirst) r.direct = writeDirect(direct, r.cpuDirect, r.sysDirect);
    {
        benchRoot root;
        fsWriteFileAtomic("/config/zaproTranslator.xml", mapText());
        zaproTranslator::getInstance()->loadTransData("/config/zaproTranslator.xml");
        fsWriteFileAtomic(kAutoCfgFile, m7);

        autoParser reader;
        bool bM7 = false;
        auto t0 = benchClock::now();
        reader.loadConfigFile(kAutoCfgFile, bM7);
        r.read = secondsSince(t0);

        t0 = benchClock::now();
        zaproItem item;
        size_t found = 0;
        for (const cfgPair& pair : reader.pairs()) found += zaproTranslator::getInstance()->lookupItem(pair.first, item);
        r.translate = secondsSince(t0);
        if (found != reader.pairs().size()) std::fprintf(stderr, "only %zu keys translated\n", found);

        writeCounter counter(root.dir() + "/config/bench");
        autoParser parser;
        const double c0 = cpuSeconds(), s0 = cpuSeconds(true);
        t0 = benchClock::now();
        int rc = parser.parseAndApply(false);
        r.apply = secondsSince(t0);
        r.cpuApply = cpuSeconds() - c0;
        r.sysApply = cpuSeconds(true) - s0;
        if (rc != 0) std::fprintf(stderr, "parseAndApply returned %d\n", rc);
        std::map<std::string, int> writes = counter.drain();
        r.files = static_cast<int>(writes.size());
        r.minWrites = writes.empty() ? 0 : 1 << 30;
        for (const auto& w : writes) {
            r.minWrites = std::min(r.minWrites, w.second);
            r.maxWrites = std::max(r.maxWrites, w.second);
        }
        settingsSeamReset();  // read back from the disk, not from the store's memory
        for (int o = 0; o < kObjects; ++o)
            for (int i = 0; i < kItemsPerObject; ++i)
                if (kobGetProfileString(targetFile(o).c_str(), sectionOf(o).c_str(), keyOf(o, i).c_str(), "") !=
                    value(o, i))
                    r.same = false;
        zaproTranslator::releaseInstance();
    }
    if (!bDirectFirst) r.direct = writeDirect(direct, r.cpuDirect, r.sysDirect);
    return r;
}

bool runScenario(const char* name) {
    const std::string m7 = m7Text();
    const std::map<std::string, std::string> direct = directFiles();
    const double keys = kObjects * kItemsPerObject;
    std::vector<roundResult> rounds;
    for (int i = 0; i < kRounds; ++i) rounds.push_back(runRound(m7, direct, i % 2 == 1));
    auto best = [&](double roundResult::*field) {
        double b = rounds[0].*field;
        for (const roundResult& r : rounds) b = std::min(b, r.*field);
        return b;
    };
    double read = best(&roundResult::read), translate = best(&roundResult::translate);
    double apply = best(&roundResult::apply), directTime = best(&roundResult::direct);
    // Each round's own pair: the disk's moods cancel in a ratio taken side by side.
    std::vector<double> ratios, cpuRatios;
    for (const roundResult& r : rounds) {
        ratios.push_back(r.apply / r.direct);
        cpuRatios.push_back(r.cpuApply / r.cpuDirect);
    }
    std::sort(ratios.begin(), ratios.end());
    std::sort(cpuRatios.begin(), cpuRatios.end());
    std::printf("== %s\n", name);
    std::printf("keys %d, map objects %d, target ini files %d, rounds %d (times: best of)\n", static_cast<int>(keys),
                kObjects, kFiles, kRounds);
    std::printf("read       %8.1f ms  %10.0f keys/s\n", read * 1e3, keys / read);
    std::printf("translate  %8.1f ms  %10.0f keys/s\n", translate * 1e3, keys / translate);
    std::printf("apply      %8.1f ms  %10.0f keys/s  (decrypt check, read, MD5, translate, write, flush)\n",
                apply * 1e3, keys / apply);
    std::printf("direct     %8.1f ms  (same ini files written directly, atomic)\n", directTime * 1e3);
    std::printf("apply / direct = %.2f (median of the rounds, spread %.2f-%.2f; goal <= 1.5)\n",
                ratios[ratios.size() / 2], ratios.front(), ratios.back());
    std::printf("processor time: apply %.1f ms (kernel %.1f), direct %.1f ms (kernel %.1f), best of; "
                "apply / direct cpu = %.2f (median, spread %.2f-%.2f)\n",
                best(&roundResult::cpuApply) * 1e3, best(&roundResult::sysApply) * 1e3, best(&roundResult::cpuDirect) * 1e3,
                best(&roundResult::sysDirect) * 1e3, cpuRatios[cpuRatios.size() / 2], cpuRatios.front(), cpuRatios.back());
    const roundResult& last = rounds.back();
    std::printf("ini files written %d of %d, writes per file min %d max %d (goal 1: one group per file)\n",
                last.files, kFiles, last.minWrites, last.maxWrites);
    std::printf("content as written directly: %s\n\n", last.same ? "yes" : "NO");
    return last.same && last.files == kFiles;
}

}  // namespace

int main() {
    slogOpen("bnch", 0);  // the service's progress lines would dominate the timing
    g_bSectionPerObject = true;
    bool ok = runScenario("A: 20 sections per ini file (one per object)");
    g_bSectionPerObject = false;
    ok = runScenario("B: one section per ini file") && ok;
    return ok ? 0 : 1;
}
