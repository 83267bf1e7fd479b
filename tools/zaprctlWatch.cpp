// zaprctl watch: follows the daemon's current run through its status record.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/runStatus.h"
#include "zaprctl.h"

namespace {

// Polls the status record of a run and turns its changes into printed lines and an exit code. The
// arguments become a wait time and a plain flag, findRun picks the run, and the loop in
// zaprctlWatch hands each record to a watchView until the run finishes, another run takes over the
// record, or the daemon's process is gone. The view remembers the last event, progress step and
// live lines it printed, so a repeated record adds nothing, and finish() must come last because it
// removes the live block before the result line.
constexpr int kDefaultWaitSeconds = 30;
constexpr int kPollMs = 100;
constexpr int kBarWidth = 30;

bool readRecord(runStatusRecord& out) {
    std::string text;
    return fsReadFile(kRunStatusPath, text, 64 * 1024) && runStatusParse(text, out);
}

// A run whose daemon is gone will never end by itself.
bool daemonAlive(const runStatusRecord& r) { return r.pid > 0 && pathIsDir(("/proc/" + std::to_string(r.pid)).c_str()); }

std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

// Steps are powers of 1024: 1023 gives "1023 B" and 1536 gives "1.5 KiB".
std::string sizeText(int64_t bytes) {
    const double b = static_cast<double>(bytes);
    if (bytes < 1024) return std::to_string(bytes) + " B";
    if (bytes < (int64_t{1} << 20)) return format("%.1f KiB", b / 1024);
    if (bytes < (int64_t{1} << 30)) return format("%.1f MiB", b / (1024 * 1024));
    return format("%.2f GiB", b / (1024.0 * 1024 * 1024));
}

// Hours appear only from 3600 seconds on: 125 gives "2:05" and 3725 gives "1:02:05".
std::string durationText(int64_t seconds) {
    char text[32];
    if (seconds >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                      static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                      static_cast<long long>(seconds % 60));
    return text;
}

// "streaming firmware block 3 (attempt 2, resumed at 1.0 MiB)"
std::string stageLine(const runStatusRecord& r) {
    std::string line = runStageText(r.stage);
    if (r.stage == runStage::resource && r.index > 0)
        line += " " + std::to_string(r.index) + (r.count >= r.index ? " of " + std::to_string(r.count) : "");
    if (r.stage == runStage::firmware && r.index > 0) line += " block " + std::to_string(r.index);
    // A first attempt is not mentioned. From the second on, a resumedAt of 0 or more is shown as
    // the resume point, and a negative one means the transfer restarted.
    if (r.attempt > 1)
        line += " (attempt " + std::to_string(r.attempt) +
                (r.resumedAt >= 0 ? ", resumed at " + sizeText(r.resumedAt) : std::string(", restarted")) + ")";
    return line;
}

// Bytes of this attempt over the time they took, on the daemon's own clock.
std::string rateAndEta(const runStatusRecord& r) {
    const int64_t elapsedMs = r.bytesMs - r.startMs;
    const int64_t moved = r.done - r.startDone;
    // Without elapsed time or moved bytes there is no rate to show; leaving here also keeps the
    // divisions below away from zero.
    if (elapsedMs <= 0 || moved <= 0) return "";
    // Only this attempt's bytes count. From 1 MiB at the start to 3 MiB after 4000 ms is 524288
    // bytes a second, shown as "512.0 KiB/s"; with a total of 5 MiB the 2 MiB left give "ETA
    // 0:04".
    const double rate = static_cast<double>(moved) * 1000.0 / static_cast<double>(elapsedMs);
    std::string text = "  " + sizeText(static_cast<int64_t>(rate)) + "/s";
    if (r.total > r.done) text += "  ETA " + durationText(static_cast<int64_t>(static_cast<double>(r.total - r.done) / rate));
    return text;
}

std::string progressLine(const runStatusRecord& r, bool bar) {
    if (r.done <= 0 && r.total <= 0) return "";
    std::string line;
    if (r.percent >= 0) {
        if (bar) {
            // Integer division rounds down: 45 percent of 30 cells fills 13 and leaves 17 dashes,
            // and the bar is full only at 100.
            const int filled = r.percent * kBarWidth / 100;
            line = "[" + std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(kBarWidth - filled), '-') + "] ";
        }
        line += format("%3.0f%%  ", r.percent);
    }
    line += sizeText(r.done);
    if (r.total > 0) line += " of " + sizeText(r.total);
    return line + rateAndEta(r);
}

std::string resultLine(const std::string& state, bool reboot) {
    // A state other than exactly "ok" is reported as FAIL, in line with the exit code zaprctlWatch
    // returns.
    return std::string("result: ") + (state == "ok" ? "OK" : "FAIL") + (reboot ? ", the phone reboots" : "") + "\n";
}

// Prints what the run did since the last look: every stage and verdict in order, and,
// on a terminal, a live block under them (stage, file, bar) redrawn in place.
class watchView {
public:
    explicit watchView(bool terminal) : m_bTerminal(terminal) {}

    void show(const runStatusRecord& r) {
        // The poll can be quicker than the daemon's writes. A record with the same time and event
        // count as the last one shown is skipped, so the live block does not flicker.
        if (r.nowMs == m_nShownMs && r.events == m_nLastEvent) return;
        m_nShownMs = r.nowMs;
        // The live block has to go before events are printed: they then take its place on the
        // screen, and the block is drawn again beneath them.
        clearLive();
        printEvents(r);
        if (m_bTerminal && !r.finished()) drawLive(r);
        else if (!m_bTerminal) printProgress(r);
        std::fflush(stdout);
    }

    void finish(const std::string& state, bool reboot) {
        clearLive();
        std::fputs(resultLine(state, reboot).c_str(), stdout);
        std::fflush(stdout);
    }

private:
    void printEvents(const runStatusRecord& r) {
        // Event numbers rise by one, so a jump shows what was lost between two looks: after event
        // 4, a list that starts at 8 means three were missed. Before a first event has been
        // printed there is no such note, since a watch may join a run midway.
        if (!r.recent.empty() && r.recent.front().first > m_nLastEvent + 1 && m_nLastEvent > 0)
            std::printf("(%d earlier events not seen)\n", r.recent.front().first - m_nLastEvent - 1);
        for (const auto& e : r.recent) {
            if (e.first <= m_nLastEvent) continue;
            // The result line comes from finish(), with the exit code.
            if (e.second.compare(0, 7, "result ") != 0) std::printf("%s\n", e.second.c_str());
            // The number moves on for a skipped result event as well, so that event is not looked
            // at again or counted as a gap.
            m_nLastEvent = e.first;
        }
    }

    // Plain lines: one at every tenth of the way of a transfer.
    void printProgress(const runStatusRecord& r) {
        // A new file or a new attempt starts its tenths afresh; otherwise a retry that begins at 0
        // percent would stay silent until it passed the old mark.
        if (r.file != m_strFile || r.attempt != m_nAttempt) {
            m_strFile = r.file;
            m_nAttempt = r.attempt;
            m_nLastDecile = -1;
        }
        // At 37 percent the mark becomes 3, and the next line waits for 40. The starting mark of
        // -1 lets one line through below 10 percent, once bytes have arrived.
        if (r.finished() || r.percent < 0 || r.done <= 0 || r.percent / 10 <= m_nLastDecile) return;
        m_nLastDecile = r.percent / 10;
        std::printf("progress: %s\n", progressLine(r, false).c_str());
    }

    void drawLive(const runStatusRecord& r) {
        std::vector<std::string> lines{"> " + stageLine(r)};
        if (!r.file.empty()) lines.push_back("  " + r.file);
        const std::string progress = progressLine(r, true);
        if (!progress.empty()) lines.push_back("  " + progress);
        for (const std::string& line : lines) std::printf("\033[2K%s\n", line.c_str());
        // clearLive() moves up by exactly this count, so each entry must print as one line and
        // nothing may be printed between drawing and clearing.
        m_nLiveLines = static_cast<int>(lines.size());
    }

    void clearLive() {
        // Moves the cursor up to the first live line and erases from there to the end of the
        // screen. With the count back at zero, a second call does nothing.
        if (m_nLiveLines > 0) std::printf("\033[%dA\033[J", m_nLiveLines);
        m_nLiveLines = 0;
    }

    const bool m_bTerminal;
    int m_nLastEvent = 0;
    int m_nLastDecile = -1;
    int m_nLiveLines = 0;
    int64_t m_nShownMs = -1;
    std::string m_strFile;  // the transfer the plain progress lines are about
    int m_nAttempt = 0;
};

bool readWaitSeconds(const std::vector<std::string>& args, int& waitSeconds, bool& plain) {
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--plain") {
            plain = true;
        } else if (args[i] == "--wait" && i + 1 < args.size()) {
            char* end = nullptr;
            const long value = std::strtol(args[++i].c_str(), &end, 10);
            // Trailing characters such as the "s" of "30s" are refused, and so are negative values
            // and waits longer than a day. A number too big for long is clamped by strtol and
            // fails the same upper limit.
            if (*end || value < 0 || value > 24 * 3600) return false;
            waitSeconds = static_cast<int>(value);
        } else {
            return false;
        }
    }
    return true;
}

// The run to follow: the one under way, else the next to begin within waitSeconds.
bool findRun(int waitSeconds, runStatusRecord& r) {
    runStatusRecord seen;
    const bool any = readRecord(seen);
    if (any && !seen.finished() && daemonAlive(seen)) {
        r = seen;
        return true;
    }
    // The record of a finished run, or of one whose daemon is gone, stays readable. Its run name
    // is kept so that the loop below accepts only a record with a different name.
    const std::string before = any ? seen.run : std::string();
    std::printf("waiting for a run to begin (up to %d s)\n", waitSeconds);
    std::fflush(stdout);
    const int64_t deadline = platformClock().monotonicMs() + int64_t{waitSeconds} * 1000;
    for (;;) {
        // The record is read before the deadline is tested, so even a wait of 0 seconds gets one
        // look.
        if (readRecord(r) && r.run != before) return true;
        if (platformClock().monotonicMs() >= deadline) return false;
        kobSleep(kPollMs);
    }
}

}  // namespace

int zaprctlWatch(const std::vector<std::string>& args) {
    int waitSeconds = kDefaultWaitSeconds;
    bool plain = false;
    if (!readWaitSeconds(args, waitSeconds, plain)) {
        std::fprintf(stderr, "zaprctl: usage: zaprctl watch [--wait SECONDS] [--plain]\n");
        return kExitUsage;
    }
    runStatusRecord r;
    if (!findRun(waitSeconds, r)) {
        std::fprintf(stderr, "zaprctl: no run under way, none began within %d s\n", waitSeconds);
        return kExitFailed;
    }
    watchView view(!plain && ::isatty(STDOUT_FILENO));
    const std::string run = r.run;
    std::printf("run %s\n", run.c_str());
    for (;;) {
        // This test comes before show(), because a record of another run must not be printed as
        // progress of the one being followed.
        if (r.run != run) {
            // Ours ended and the next began between two looks: its record keeps our end.
            view.finish(r.prevRun == run ? r.prevState : "fail", false);
            // Success needs the new record to name our run as its predecessor and give its state
            // as "ok". If more than one run has passed since the last look, our end is unknown and
            // counts as failed.
            return r.prevRun == run && r.prevState == "ok" ? kExitOk : kExitFailed;
        }
        view.show(r);
        if (r.finished()) {
            view.finish(r.state, r.reboot);
            return r.state == "ok" ? kExitOk : kExitFailed;
        }
        // Its last record may have come since the look above.
        const bool gone = !daemonAlive(r);
        if (!gone) kobSleep(kPollMs);
        runStatusRecord next;
        // A failed read keeps the previous record, so its pid can still be checked on the next
        // pass.
        if (readRecord(next)) r = next;
        // Decided only after the second read, so a final record written just before the daemon
        // exited still counts. A record that now names another run is left to the test at the top
        // of the loop.
        if (gone && !r.finished() && r.run == run) {
            view.finish("fail", false);
            std::fprintf(stderr, "zaprctl: the daemon ended before its run did\n");
            return kExitFailed;
        }
    }
}
