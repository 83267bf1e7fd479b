/*
 * Keeps a progress record of a run (stage, transfer counts, verdicts, recent events) and saves it
 * whole as key=value lines for other programs to read. Reports change the one record under
 * m_mutex, and write saves it: at once for stages, verdicts and results, at intervals for block
 * and byte progress. A stage, resource, verdict or result opens a new run when none is under way.
 * The private helpers take no lock and rely on the caller holding it. runStatusText and readField
 * are the two directions of the format, so a new field belongs in both.
 */
#include "platform/runStatus.h"

#include <cstdlib>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/textUtil.h"

namespace {

struct stageName {
    runStage stage;
    const char* key;   // in the record
    const char* text;  // for people
    const char* noun;  // what a verdict of the step is about
};

// The first row doubles as the fallback of nameOf, so it must stay first. The keys are part of the
// file format: runStatusText writes them and stageFromKey reads them back.
const stageName kStages[] = {
    {runStage::none, "none", "starting", "file"},
    {runStage::network, "network", "waiting for network", "network"},
    {runStage::configFile, "config", "fetching the configuration file", "configuration file"},
    {runStage::commonFile, "common", "fetching the common file", "common file"},
    {runStage::macFile, "mac", "fetching the MAC file", "MAC file"},
    {runStage::applying, "applying", "applying", "file"},
    {runStage::resource, "resource", "installing resource", "resource"},
    {runStage::firmware, "firmware", "streaming firmware", "firmware"},
    {runStage::gui, "gui", "waiting for the GUI", "firmware"},
    {runStage::tool, "tool", "running the installer tool", "firmware"},
};

const stageName& nameOf(runStage stage) {
    for (const stageName& n : kStages)
        if (n.stage == stage) return n;
    return kStages[0];
}

// An unknown key reads as none, so a record with an unfamiliar stage still parses.
runStage stageFromKey(const std::string& key) {
    for (const stageName& n : kStages)
        if (key == n.key) return n.stage;
    return runStage::none;
}

// Values are one line each: a newline in a URL or verdict would split the record.
std::string oneLine(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    return text;
}

// Drops from the front, so the newest entries survive: 12 entries with a limit of 10 lose the
// first 2.
template <typename T>
void keepLast(std::vector<T>& list, size_t most) {
    if (list.size() > most) list.erase(list.begin(), list.begin() + static_cast<long>(list.size() - most));
}

// Text that does not start with a number reads as 0, without an error.
int64_t numberOf(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

// Unknown keys are skipped. A repeated plain key overwrites the earlier value, while each step and
// event line adds an entry, so their order in the file is kept.
void readField(runStatusRecord& r, const std::string& key, const std::string& value) {
    if (key == "run") r.run = value;
    else if (key == "prev_run") r.prevRun = value;
    else if (key == "prev_state") r.prevState = value;
    else if (key == "pid") r.pid = static_cast<long>(numberOf(value));
    else if (key == "state") r.state = value;
    else if (key == "reboot") r.reboot = value == "1";
    else if (key == "stage") r.stage = stageFromKey(value);
    else if (key == "index") r.index = static_cast<int>(numberOf(value));
    else if (key == "count") r.count = static_cast<int>(numberOf(value));
    else if (key == "file") r.file = value;
    else if (key == "done") r.done = numberOf(value);
    else if (key == "total") r.total = numberOf(value);
    else if (key == "percent") r.percent = static_cast<int>(numberOf(value));
    else if (key == "attempt") r.attempt = static_cast<int>(numberOf(value));
    else if (key == "resumed_at") r.resumedAt = numberOf(value);
    else if (key == "start_ms") r.startMs = numberOf(value);
    else if (key == "start_done") r.startDone = numberOf(value);
    else if (key == "bytes_ms") r.bytesMs = numberOf(value);
    else if (key == "now_ms") r.nowMs = numberOf(value);
    else if (key == "events") r.events = static_cast<int>(numberOf(value));
    else if (key == "step") r.steps.push_back(value);
    else if (key == "event") {
        // "7 step resource: done" becomes number 7 with the text "step resource: done"; only the
        // first space splits. A value without a space is dropped.
        size_t space = value.find(' ');
        if (space != std::string::npos)
            r.recent.emplace_back(static_cast<int>(numberOf(value.substr(0, space))), value.substr(space + 1));
    }
}

// runStatusParse demands this first line exactly, newline included, so changing it makes existing
// records unreadable to the new code.
const char kMagic[] = "zapro_status 1\n";

}  // namespace

const char* runStageText(runStage stage) { return nameOf(stage).text; }

std::string runStatusText(const runStatusRecord& r) {
    std::string out = kMagic;
    // Every value passes through oneLine here, numbers included, since the number helper builds on
    // this one.
    auto field = [&out](const char* key, const std::string& value) { out += std::string(key) + "=" + oneLine(value) + "\n"; };
    auto number = [&field](const char* key, int64_t value) { field(key, std::to_string(value)); };
    field("run", r.run);
    field("prev_run", r.prevRun);
    field("prev_state", r.prevState);
    number("pid", r.pid);
    field("state", r.state);
    number("reboot", r.reboot ? 1 : 0);
    field("stage", nameOf(r.stage).key);
    number("index", r.index);
    number("count", r.count);
    field("file", r.file);
    number("done", r.done);
    number("total", r.total);
    number("percent", r.percent);
    number("attempt", r.attempt);
    number("resumed_at", r.resumedAt);
    number("start_ms", r.startMs);
    number("start_done", r.startDone);
    number("bytes_ms", r.bytesMs);
    number("now_ms", r.nowMs);
    number("events", r.events);
    for (const std::string& s : r.steps) field("step", s);
    for (const auto& e : r.recent) field("event", std::to_string(e.first) + " " + e.second);
    return out;
}

// The output is reset before anything is checked, so a failed parse does not leave the values of
// an earlier one. A record without a run id counts as no record.
bool runStatusParse(const std::string& text, runStatusRecord& out) {
    out = runStatusRecord();
    if (text.compare(0, sizeof kMagic - 1, kMagic) != 0) return false;
    for (const auto& field : textKeyValueLines(text, sizeof kMagic - 1)) readField(out, field.first, field.second);
    return !out.run.empty();
}

// ------------------------------------------------------------------ runStatusPublisher

runStatusPublisher::runStatusPublisher(std::string phonePath) : m_strPath(std::move(phonePath)) {}

void runStatusPublisher::enable(bool on) { m_bEnabled.store(on, std::memory_order_relaxed); }

// Leaves a run under way alone. Otherwise it starts from a blank record that carries over only the
// id and state of the last run. The id joins the process id and a counter: the second run of
// process 412 is "412.2".
void runStatusPublisher::beginIfIdle() {
    if (!m_record.run.empty() && !m_record.finished()) return;
    runStatusRecord next;
    next.prevRun = m_record.run;
    next.prevState = m_record.state;
    m_record = next;
    m_record.pid = static_cast<long>(::getpid());
    m_record.run = std::to_string(m_record.pid) + "." + std::to_string(++m_nRuns);
    m_record.state = "running";
    m_bFirmware = m_bComplete = false;
    m_nSubject = m_nFileSubject = runStage::none;
    m_nResourceIndex = 0;
    newTransfer(std::string());
}

// Resets the counters for a new file or attempt. Percent starts at -1, below any real value, so
// that updatePercent accepts even 0 as progress.
void runStatusPublisher::newTransfer(const std::string& maskedFile) {
    m_record.file = maskedFile;
    m_record.done = m_record.total = m_record.startDone = 0;
    m_record.percent = -1;
    m_record.attempt = 1;
    m_record.resumedAt = -1;
    m_record.startMs = m_record.bytesMs = platformClock().monotonicMs();
}

// Index 3 with count 7 reads "3 of 7"; with the count unknown (0) it reads "3".
std::string runStatusPublisher::position() const {
    std::string text = std::to_string(m_record.index);
    if (m_record.count > 0) text += " of " + std::to_string(m_record.count);
    return text;
}

// Names what a verdict is about, such as "resource 3 of 7" or "firmware". It follows m_nSubject
// rather than the current stage, which may already have moved on.
std::string runStatusPublisher::subject() const {
    std::string noun = nameOf(m_nSubject).noun;
    if (m_nSubject == runStage::resource && m_record.index > 0) noun += " " + position();
    return noun;
}

// The number counts every event of the run, not just those kept, so a reader can tell new events
// from ones it has seen after old entries were dropped.
void runStatusPublisher::event(const std::string& text) {
    m_record.recent.emplace_back(++m_record.events, oneLine(text));
    keepLast(m_record.recent, kRecentEvents);
}

void runStatusPublisher::stage(runStage stage, const std::string& maskedFile) {
    if (!enabled()) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    beginIfIdle();
    m_record.stage = stage;
    const bool firmwareItem = stage == runStage::firmware || stage == runStage::gui || stage == runStage::tool;
    // Applying and waiting for the network have no verdict of their own, so a verdict given during
    // them still names the step before.
    if (stage != runStage::applying && stage != runStage::network) m_nSubject = stage;
    // Remembered separately for fileVerdict, because resource and firmware steps replace
    // m_nSubject before the file's own verdict may arrive.
    if (stage == runStage::configFile || stage == runStage::commonFile || stage == runStage::macFile)
        m_nFileSubject = stage;
    // Without a file name the stage belongs to the transfer already recorded. Going from firmware
    // to gui or tool that way keeps the byte counts and the cap on the percentage.
    if (!maskedFile.empty()) {
        newTransfer(maskedFile);
        m_record.index = 0;
        m_bFirmware = firmwareItem;
        m_bComplete = false;
    }
    std::string text = runStageText(stage);
    if (!maskedFile.empty()) text += " " + maskedFile;
    event(text);
    write(true);
}

void runStatusPublisher::applying(int count) {
    if (!enabled()) return;
    // stage takes m_mutex itself, and a std::mutex cannot be locked twice by one thread, so this
    // call has to come before the lock below.
    stage(runStage::applying);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_record.count = count;
    m_nResourceIndex = 0;
}

void runStatusPublisher::resource(const std::string& maskedFile) {
    if (!enabled()) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    beginIfIdle();
    m_record.stage = m_nSubject = runStage::resource;
    newTransfer(maskedFile);
    m_bFirmware = false;
    // Counted here, from 1 after applying has reset the counter; the event text on the next line
    // already uses the new index through position.
    m_record.index = ++m_nResourceIndex;
    event(std::string(runStageText(runStage::resource)) + " " + position() + " " + maskedFile);
    write(true);
}

// Blocks can follow each other quickly, so the index is marked dirty and left to the interval in
// write.
void runStatusPublisher::block(int index) {
    if (!enabled()) return;
    countReport();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_record.index = index;
    m_bDirty = true;
    write(false);
}

// The percentage only rises until newTransfer resets it. 450 of 1000 bytes gives 45, and a done
// count beyond the total gives 100. An unknown total leaves the value as it was.
void runStatusPublisher::updatePercent() {
    if (m_record.total <= 0) return;
    int64_t raw = m_record.done >= m_record.total ? 100 : m_record.done * 100 / m_record.total;
    // A firmware image is not done when its bytes are: the tool has yet to install it.
    if (m_bFirmware && !m_bComplete && raw > 99) raw = 99;
    if (raw > m_record.percent) m_record.percent = static_cast<int>(raw);
}

// Takes running totals, not increments. A report outside a run is dropped, so a late one cannot
// alter a finished record or open a new run.
void runStatusPublisher::bytes(int64_t done, int64_t total) {
    if (!enabled()) return;
    countReport();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_record.run.empty() || m_record.finished()) return;
    // Within one attempt the count only grows: a second transfer of the same file (the
    // header fetched before the stream) does not take it back.
    if (done > m_record.done) {
        m_record.done = done;
        m_record.bytesMs = platformClock().monotonicMs();
    }
    if (total > m_record.total) m_record.total = total;
    updatePercent();
    m_bDirty = true;
    write(false);
}

void runStatusPublisher::attempt(int number, int64_t resumedAt) {
    if (!enabled()) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_record.run.empty() || m_record.finished()) return;
    // newTransfer clears the total, but a new attempt fetches the same file, so the known size is
    // put back.
    const int64_t total = m_record.total;
    newTransfer(m_record.file);
    m_record.total = total;
    m_record.attempt = number;
    m_record.resumedAt = resumedAt;
    // The resumed bytes count as done from the outset, and startDone separates them from those
    // this attempt fetches. Resuming at 500 of 1000 sets both to 500, and updatePercent then gives
    // 50. A negative value means a restart, with both left at 0.
    if (resumedAt > 0) m_record.done = m_record.startDone = resumedAt;
    updatePercent();
    event("attempt " + std::to_string(number) +
          (resumedAt >= 0 ? " resumed at byte " + std::to_string(resumedAt) : std::string(" restarted from the start")));
    write(true);
}

void runStatusPublisher::verdict(const std::string& text) {
    if (!enabled()) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    beginIfIdle();
    addStep(subject() + ": " + text);
}

// Speaks for the last configuration, common or MAC file, even when resources or firmware were
// handled since. If no such stage came in this run, the noun is plain "file".
void runStatusPublisher::fileVerdict(const std::string& text) {
    if (!enabled()) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    beginIfIdle();
    addStep(std::string(nameOf(m_nFileSubject).noun) + ": " + text);
}

// A step is recorded twice: in the list of steps, and as an event so that it takes its place in
// the numbered sequence.
void runStatusPublisher::addStep(const std::string& step) {
    m_record.steps.push_back(oneLine(step));
    keepLast(m_record.steps, kSteps);
    event("step " + step);
    write(true);
}

void runStatusPublisher::firmwareComplete() {
    if (!enabled()) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Lifts the 99 percent cap, so a later bytes report for this image is not held below 100.
    m_bComplete = true;
    if (m_record.total > 0) m_record.done = m_record.total;
    m_record.percent = 100;
    write(true);
}

// With no run under way this opens one first, so the result still gets a record and an id of its
// own.
void runStatusPublisher::end(bool ok, bool reboot) {
    if (!enabled()) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    beginIfIdle();
    m_record.state = ok ? "ok" : "fail";
    m_record.reboot = reboot;
    event(std::string("result ") + (ok ? "OK" : "FAIL") + (reboot ? ", the phone reboots" : ""));
    write(true);
}

void runStatusPublisher::countReport() {
    m_nReports.store(m_nReports.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

runStatusCounts runStatusPublisher::counts() const {
    runStatusCounts c;
    c.reports = m_nReports.load(std::memory_order_relaxed);
    c.writes = m_nWrites.load(std::memory_order_relaxed);
    return c;
}

// Returns a copy made under the lock, so the caller can read it while reports go on.
runStatusRecord runStatusPublisher::snapshot() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_record;
}

// Unforced calls save only when something changed and kWriteEveryMs has passed since the last
// save, forced or not. A change held back stays dirty and goes out with a later call; no timer
// does it. The caller holds m_mutex, which also keeps two saves from overlapping.
void runStatusPublisher::write(bool force) {
    const int64_t now = platformClock().monotonicMs();
    if (!force && (!m_bDirty || now - m_nLastWriteMs < kWriteEveryMs)) return;
    // The time of the save goes into the record, so a reader can set it against startMs and
    // bytesMs, which come from the same monotonic clock.
    m_record.nowMs = now;
    m_nLastWriteMs = now;
    m_bDirty = false;
    m_nWrites.store(m_nWrites.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    const std::string text = runStatusText(m_record);
    // A watcher reads it at once and a power cut takes "/tmp" away anyway: no sync.
    fsReplacement file(m_strPath.c_str(), 0644);
    // A failure is not reported. The next save carries the whole record again, so nothing has to
    // be made up for.
    if (file.IsOpened() && file.Write(text.data(), text.size())) file.CommitUnsynced();
}

const char kRunStatusPath[] = "/tmp/zapro_status";

// Built on first use, which C++ makes thread-safe for a local static, so any thread may make the
// first report.
runStatusPublisher& runStatus() {
    static runStatusPublisher publisher(kRunStatusPath);
    return publisher;
}
