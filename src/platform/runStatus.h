#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// The live state of the current provisioning run, for `zaprctl watch`. The daemon keeps
// it in a small text record, "/tmp/zapro_status", replaced whole by a rename: a reader
// sees the old record or the new one, never half of either, and a watcher started in the
// middle of a run (or just after it) finds everything in one read. No other application
// on the bus has to hear about it. Byte progress is written at most every 200 ms of the
// platform clock; a stage, an attempt, a verdict and the end are written at once.

enum class runStage { none, network, configFile, commonFile, macFile, applying, resource, firmware, gui, tool };

// "fetching the common file", "installing resource", ...
const char* runStageText(runStage stage);

// The record as a watcher reads it back.
struct runStatusRecord {
    std::string run;        // "<pid>.<n>": the n-th run of that daemon
    std::string prevRun;    // the run before it and how it ended, for a watcher that
    std::string prevState;  // missed that end
    long pid = 0;
    std::string state;      // "running", "ok" or "fail"
    bool reboot = false;    // the run ends with a reboot
    runStage stage = runStage::none;
    int index = 0;          // resource N, firmware block i (0: none)
    int count = 0;          // of M resources (0: not known)
    std::string file;       // the URL, credentials masked
    int64_t done = 0;       // bytes of the current file in this attempt
    int64_t total = 0;      // 0: not known
    int percent = -1;       // -1: not known; never lower within one attempt
    int attempt = 1;
    int64_t resumedAt = -1; // the byte a resumed attempt started at; -1: from the start
    int64_t startMs = 0;    // the attempt's start and its bytes then, on the daemon's clock
    int64_t startDone = 0;
    int64_t bytesMs = 0;    // when done last grew
    int64_t nowMs = 0;      // when the record was written
    int events = 0;         // sequence number of the last event
    std::vector<std::pair<int, std::string>> recent;  // the last events: stages and verdicts
    std::vector<std::string> steps;                   // the last verdicts of finished steps
    bool finished() const { return state == "ok" || state == "fail"; }
};

std::string runStatusText(const runStatusRecord& record);
bool runStatusParse(const std::string& text, runStatusRecord& out);

// What a publisher did so far, for measuring its cost: progress reports taken (bytes and
// blocks) and records written.
struct runStatusCounts {
    int64_t reports = 0;
    int64_t writes = 0;
};

class runStatusPublisher {
public:
    static constexpr int kWriteEveryMs = 200;
    static constexpr size_t kRecentEvents = 32;
    static constexpr size_t kSteps = 16;

    explicit runStatusPublisher(std::string phonePath);

    // Off until the daemon turns it on: tools and tests that stream images write nothing.
    void enable(bool on);
    bool enabled() const { return m_bEnabled.load(std::memory_order_relaxed); }

    // A stage begins (and a run with it, when none is under way). A file given starts a new
    // transfer: bytes, percentage and attempt count from zero.
    void stage(runStage stage, const std::string& maskedFile = std::string());
    // A downloaded configuration file is applied; it names count resources to download.
    void applying(int count);
    // The next resource of that file: N of the count.
    void resource(const std::string& maskedFile);
    // A verified firmware block; the stream's bytes come through bytes().
    void block(int index);
    void bytes(int64_t done, int64_t total);
    // A further attempt at the current file, restarted from 0 or resumed at a byte.
    void attempt(int number, int64_t resumedAt = -1);
    // The verdict of the current resource or firmware: "installed", "unchanged"...
    void verdict(const std::string& text);
    // The verdict of the configuration file being applied: "applied", "not fetched"...
    void fileVerdict(const std::string& text);
    // The firmware's last block was verified and its installer tool finished: only now 100%.
    void firmwareComplete();
    void end(bool ok, bool reboot);

    runStatusRecord snapshot();
    runStatusCounts counts() const;

private:
    void countReport();
    void beginIfIdle();
    void newTransfer(const std::string& maskedFile);
    void event(const std::string& text);
    void addStep(const std::string& step);
    void updatePercent();
    void write(bool force);
    std::string position() const;
    std::string subject() const;

    const std::string m_strPath;
    std::atomic<bool> m_bEnabled{false};
    // Plain loads and stores, no read-modify-write: a figure, not worth a locked add per report.
    std::atomic<int64_t> m_nReports{0};
    std::atomic<int64_t> m_nWrites{0};
    std::mutex m_mutex;
    runStatusRecord m_record;
    int m_nRuns = 0;
    int m_nResourceIndex = 0;
    int64_t m_nLastWriteMs = 0;
    bool m_bDirty = false;
    bool m_bFirmware = false;   // the current file is a firmware image
    bool m_bComplete = false;   // ... and it is installed
    runStage m_nSubject = runStage::none;      // the step a verdict is about
    runStage m_nFileSubject = runStage::none;  // the configuration file a file verdict is about
};

// Where the daemon publishes its record and the watcher reads it.
extern const char kRunStatusPath[];

// The daemon's publisher, writing kRunStatusPath.
runStatusPublisher& runStatus();
