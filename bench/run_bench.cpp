// One complete provisioning run of the real daemon against a loopback HTTP server: a
// 500-key common file and a 50-key MAC file, every round with new values so nothing is
// skipped as unchanged. Measures the wall time from the trigger message (0xa0002) to the
// GUI's end notice (0xb000c), and splits it by the daemon's time-stamped log records into
// downloads, parsing and applying, the peers' round trips and sleeps.
//
// Runs as root in a network namespace of its own (nothing leaves the machine):
//   build-e2e/bench/bench_run_bench [rounds]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "log.h"
#include "msgIds.h"
#include "platform/msgbus.h"

#include "logSink.h"
#include "netns.h"
#include "process.h"
#include "recordingLoop.h"
#include "servers.h"
#include "testRoot.h"

namespace {

using steadyClock = std::chrono::steady_clock;
const char kMac[] = "0a1b2c3d4e5f";
constexpr int kCommonKeys = 500;
constexpr int kMacKeys = 50;

// The shipped map plus one object of 500 indexed keys, so that the common file's keys
// are all distinct settings.
std::string benchMap() {
    std::string map = readHostFile(std::string(ZAPR_SOURCE_DIR) + "/resources/zaproTranslator.xml");
    const std::string bench =
        "    <object name=\"bench\" path=\"/config/user/bench.ini\" section=\"Bench\">\n"
        "      <item name=\"key\" indexMask=\"@@\" range=\"1-500\" key=\"Key@@\"/>\n"
        "    </object>\n  </cfg>";
    size_t at = map.find("  </cfg>");
    if (at != std::string::npos) map.replace(at, 8, bench);
    return map;
}

std::string commonFile(int round) {
    std::string out = "#!version:1.0.0.1\n";
    for (int i = 1; i <= kCommonKeys; ++i)
        out += "bench.key." + std::to_string(i) + " = value-" + std::to_string(round) + "-" + std::to_string(i) + "\n";
    return out;
}

std::string macFile(int round) {
    std::string r = std::to_string(round);
    std::string out = "#!version:1.0.0.1\n";
    int n = 0;
    for (int k = 1; k <= 10; ++k)
        for (const char* item : {"type", "line", "value", "label"}) {
            out += "memory_key." + std::to_string(k) + "." + item + " = " + (std::string(item) == "label" ? "L" + r : "1") + "\n";
            ++n;
        }
    for (const char* item : {"enable", "label", "display_name", "auth_name", "user_name", "shared_line",
                             "anonymous_call", "sip_server.1.address", "sip_server.1.port", "sip_server.2.address"}) {
        if (n++ >= kMacKeys) break;
        out += std::string("account.1.") + item + " = " + (std::string(item).find("port") != std::string::npos ? "5060" : "v" + r) + "\n";
    }
    return out;
}

struct record {
    double t;  // seconds (modulo 1000) from the time prefix
    std::string text;
};

std::vector<record> timedRecords(const std::vector<std::string>& raw) {
    std::vector<record> out;
    std::regex prefix(R"(> (\d{3})\.(\d{3})\.(\d{3}):(.*))");
    for (const std::string& r : raw) {
        std::smatch m;
        if (!std::regex_search(r, m, prefix)) continue;
        double t = std::stoi(m[1]) + std::stoi(m[2]) / 1e3 + std::stoi(m[3]) / 1e6;
        if (!out.empty() && t + 500 < out.back().t) t += 1000;  // the prefix wraps every 1000 s
        out.push_back({t, m[4]});
    }
    return out;
}

bool contains(const std::string& s, const char* what) { return s.find(what) != std::string::npos; }

// How the run's time divides, from the gap before each record.
struct breakdown {
    double downloads = 0;   // request to "download file success!!"
    double apply = 0;       // download done to "Update Parse file Finished!"
    double callCheck = 0;   // 0x30007 round trip
    double netCheck = 0;    // 0x2012 round trip(s), up to "network complete"
    double other = 0;
    int sleeps = 0;         // records that announce a sleep
    double longestGap = 0;
    std::string longestAfter;
};

breakdown split(const std::vector<record>& run) {
    breakdown b;
    double applyFrom = -1;
    for (size_t i = 1; i < run.size(); ++i) {
        double gap = run[i].t - run[i - 1].t;
        const std::string& text = run[i].text;
        const std::string& before = run[i - 1].text;
        if (gap > b.longestGap) {
            b.longestGap = gap;
            b.longestAfter = before;
        }
        if (contains(text, "sleep") || contains(text, "Delay") || contains(text, "Wait network")) ++b.sleeps;
        if (contains(text, "download file success!!")) {
            b.downloads += gap;
            applyFrom = run[i].t;
        } else if (contains(text, "Update Parse file Finished!") && applyFrom >= 0) {
            b.apply += run[i].t - applyFrom;
            applyFrom = -1;
        } else if (applyFrom >= 0) {
            // inside parsing and applying; counted at its end
        } else if (contains(before, "Send Msg 0x30007")) {
            b.callCheck += gap;
        } else if (contains(text, "network complete")) {
            b.netCheck += gap;
        } else {
            b.other += gap;
        }
    }
    return b;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    if (!enterPrivateNetwork("0a:1b:2c:3d:4e:5f")) {
        std::fprintf(stderr, "needs a network namespace (run as root)\n");
        return 1;
    }
    testRoot root;
    logSink sink(root.host("/dev/log"));
    tempDir site;
    httpServer http;
    if (!sink.ok() || !http.start(site.path())) {
        std::fprintf(stderr, "cannot start the log sink or the HTTP server\n");
        return 1;
    }
    root.write("/phone/resource/zaproTranslator.xml", benchMap());
    root.write("/config/user/user.ini", "[PhoneSetting]\nEnLock = 0\n");
    root.write("/config/system/system.ini",
               "[AutoProvision]\nstrCommName = common.cfg\nbEnablePNP = 0\nbEnablePoweron = 0\nurl_priority = 0\n\n"
               "[sipServerOptions]\nnLogLevel = 6\n");
    std::vector<std::string> env{"ZAPR_ROOT=" + root.dir()};

    // The GUI: answers the call check with idle; its end notices mark the end of each run.
    recordingLoop gui{"app_hxPhone", [](const msgObject&) -> LRESULT { return 1; }};
    auto ends = [&gui] { return gui.seen(MSG_GUI_UPGRADE_END).size(); };
    if (!uCSystemShareHelpergetGlobalObject().LaunchLocalThread(gui)) return 1;
    childProcess net, cfg, daemon;
    net.start({buildPath("zaprctl"), "peer", "netServer", "--reply", "0x2012=1"}, "/dev/null", env);
    cfg.start({buildPath("zaprctl"), "peer", "configServer", "--reply", "0xd0006=1"}, "/dev/null", env);
    for (int i = 0; i < 400 && !(root.exists("/tmp/.msgbus/netServer") && root.exists("/tmp/.msgbus/configServer")); ++i)
        ::usleep(5000);
    daemon.start({buildPath("autoServer"), "-m", "syslog,time", "-l", "any=6"}, "/dev/null", env);
    // The power-on run (nothing to fetch with these settings) ends with the first notice.
    for (int i = 0; i < 2000 && ends() < 1; ++i) ::usleep(5000);
    if (ends() < 1) {
        std::fprintf(stderr, "the daemon did not finish its power-on run\n%s", sink.all().c_str());
        return 1;
    }

    std::string url = http.url("/");
    std::vector<double> walls, downloads, applies, checks, others;
    int sleeps = 0;
    breakdown last;
    for (int round = 1; round <= rounds; ++round) {
        site.write("common.cfg", commonFile(round));
        site.write(std::string(kMac) + ".cfg", macFile(round));
        sink.drain(20);
        sink.clear();
        size_t before = ends();
        steadyClock::time_point t0 = steadyClock::now();
        msgPostMsgToThreadEx(msgGetThreadByName("autoServer"), MSG_ZAPR_URL, 0, 0, static_cast<int>(url.size() + 1),
                             url.c_str());
        for (int i = 0; i < 6000 && ends() == before; ++i) ::usleep(500);
        if (ends() == before) {
            std::fprintf(stderr, "round %d did not end\n%s", round, sink.all().c_str());
            return 1;
        }
        double wall = std::chrono::duration<double>(gui.seen(MSG_GUI_UPGRADE_END).back().at - t0).count();
        sink.waitFor("Autoprovision End >>>\n", 5000);
        std::vector<record> run = timedRecords(sink.records());
        if (!sink.has("Upgrade finished [OK]\n") || run.empty()) {
            std::fprintf(stderr, "round %d failed\n%s", round, sink.all().c_str());
            return 1;
        }
        last = split(run);
        walls.push_back(wall * 1e3);
        downloads.push_back(last.downloads * 1e3);
        applies.push_back(last.apply * 1e3);
        checks.push_back((last.callCheck + last.netCheck) * 1e3);
        others.push_back(last.other * 1e3);
        sleeps += last.sleeps;
    }
    std::string stored = readHostFile(root.host("/config/user/bench.ini"));
    bool applied = stored.find("value-" + std::to_string(rounds) + "-500") != std::string::npos;

    std::printf("run against a loopback HTTP server: %d-key common file, %d-key MAC file, %d rounds\n", kCommonKeys,
                kMacKeys, rounds);
    std::printf("  trigger (0xa0002) to end notice (0xb000c): median %.1f ms, min %.1f ms, max %.1f ms\n",
                median(walls), *std::min_element(walls.begin(), walls.end()),
                *std::max_element(walls.begin(), walls.end()));
    std::printf("  downloads (2 files)          median %.1f ms\n", median(downloads));
    std::printf("  parse and apply (2 files)    median %.1f ms\n", median(applies));
    std::printf("  peer checks (0x30007, 0x2012) median %.1f ms\n", median(checks));
    std::printf("  everything else              median %.1f ms\n", median(others));
    std::printf("  sleeps announced on the run's path: %d in %d rounds\n", sleeps, rounds);
    std::printf("  longest gap between two records in the last round: %.1f ms, after \"%s\"\n",
                last.longestGap * 1e3, last.longestAfter.c_str());
    std::printf("  last round's values stored: %s\n", applied ? "yes" : "NO");

    msgPostMsgToThread(msgGetThreadByName("autoServer"), MSG_QUIT, 0, 0);
    daemon.wait(10000);
    uCSystemShareHelpergetGlobalObject().ShutdownLocalThread(gui);
    return applied ? 0 : 1;
}
