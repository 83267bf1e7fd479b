/*
 * Keeps the history of runs as a JSON file and turns it into JSON or terminal text. A runReport is
 * opened by Begin, filled while the run goes on and closed by End, which appends the record;
 * outside that span the recording calls do nothing. Fetched adds a file entry that waits for a
 * verdict, then Parsing and Parsed or Resource judge the latest one, with m_bLastTaken telling
 * whether it still waits. Appending loads the stored runs, adds the new one, drops the oldest
 * beyond kReportRuns and rewrites the file.
 */
#include "runReport.h"

#include <cstdio>
#include <map>
#include <memory>

#include "cfgCrypto.h"
#include "fileStream.h"
#include "log.h"
#include "msgIds.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/msgbus.h"
#include "platform/transfer.h"

const char* const kReportFile = "/config/zapro_report.json";

namespace {

constexpr size_t kReportMaxBytes = 4u << 20;
constexpr int kReportVersion = 1;

// The three dots count towards the limit: a longer text comes out at exactly kReportText bytes.
// Used on recording and again on reading, so a file edited by hand cannot bring in longer texts.
std::string bounded(const std::string& text) {
    return text.size() <= kReportText ? text : text.substr(0, kReportText - 3) + "...";
}

int64_t wallNow() { return static_cast<int64_t>(platformClock().wallSeconds()); }

// ---- JSON: a writer for the report's shape and a reader for any well-formed document

void putString(std::string& out, const std::string& text) {
    out += '"';
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            // Bytes, not characters: each byte outside printable ASCII stands as \u00XX.
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

// Writes straight into the caller's string, which must outlive it. One flag is enough for nested
// brackets: it tells whether the innermost open bracket is still without an entry.
class jsonWriter {
public:
    explicit jsonWriter(std::string& out) : m_out(out) {}
    void open(char bracket) {
        m_out += bracket;
        m_bFirst = true;
    }
    // An empty object or list closes on its own line.
    void close(char bracket, const std::string& indent) {
        if (!m_bFirst) m_out += "\n" + indent;
        m_out += bracket;
        // The closed object or list was itself an entry of the bracket around it, so the next
        // entry there needs a comma.
        m_bFirst = false;
    }
    // The line stays open after the colon: the caller writes the value next, or opens a bracket
    // for it.
    void key(const char* name, const std::string& indent) {
        item(indent);
        putString(m_out, name);
        m_out += ": ";
    }
    void item(const std::string& indent) {
        if (!m_bFirst) m_out += ',';
        m_out += "\n" + indent;
        m_bFirst = false;
    }
    void text(const char* name, const std::string& value, const std::string& indent) {
        key(name, indent);
        putString(m_out, value);
    }
    void number(const char* name, int64_t value, const std::string& indent) {
        key(name, indent);
        m_out += std::to_string(value);
    }
    void flag(const char* name, bool value, const std::string& indent) {
        key(name, indent);
        m_out += value ? "true" : "false";
    }
    std::string& out() { return m_out; }

private:
    std::string& m_out;
    bool m_bFirst = true;
};

// Field names must match those fileFrom reads; a name changed on one side reads back as empty or
// 0.
void putFile(jsonWriter& w, const runFileReport& f) {
    const std::string in = "          ";
    w.item("        ");
    w.open('{');
    w.text("url", f.strUrl, in);
    w.text("protocol", f.strProtocol, in);
    w.text("kind", f.strKind, in);
    w.number("status", f.nStatus, in);
    w.number("bytes", f.nBytes, in);
    w.number("ms", f.nMillis, in);
    w.text("md5", f.strMd5, in);
    w.text("verdict", f.strVerdict, in);
    w.text("reason", f.strReason, in);
    w.number("settings", f.nSettings, in);
    w.close('}', "        ");
}

void putRun(jsonWriter& w, const runRecord& r) {
    const std::string in = "      ";
    w.item("    ");
    w.open('{');
    w.number("started", r.nStarted, in);
    w.number("ended", r.nEnded, in);
    w.text("trigger", r.strTrigger, in);
    w.text("server", r.strServer, in);
    w.key("files", in);
    w.open('[');
    for (const runFileReport& f : r.vFiles) putFile(w, f);
    w.close(']', in);
    w.number("files_left_out", r.nFilesLeftOut, in);
    w.number("settings_changed", r.nSettingsChanged, in);
    w.key("resources", in);
    w.open('[');
    for (const std::string& res : r.vResources) {
        w.item(in + "  ");
        putString(w.out(), res);
    }
    w.close(']', in);
    w.text("firmware", r.strFirmware, in);
    w.number("firmware_error", r.nFirmwareError, in);
    w.text("result", r.strResult, in);
    w.text("notice", r.strNotice, in);
    w.flag("reboot", r.bReboot, in);
    w.close('}', "    ");
}

// A parsed value; objects keep their keys sorted, which the report does not depend on.
struct jsonValue {
    // NUL doubles as the default and as what a null literal leaves behind, so the readers below
    // treat null like a value of the wrong type.
    enum kind { NUL, BOOL, NUMBER, STRING, ARRAY, OBJECT } type = NUL;
    bool b = false;
    double n = 0;
    std::string s;
    std::vector<jsonValue> items;
    std::map<std::string, jsonValue> fields;

    const jsonValue* get(const char* name) const {
        auto it = fields.find(name);
        return it == fields.end() ? nullptr : &it->second;
    }
};

// Recursive descent over a text it only refers to, which must outlive the reader. m_nPos marks the
// next unread byte; a false from one level ends the whole parse, leaving what was read so far in
// the output.
class jsonReader {
public:
    explicit jsonReader(const std::string& text) : m_text(text) {}
    bool document(jsonValue& out) {
        if (!value(out, 0)) return false;
        space();
        return m_nPos == m_text.size();
    }

private:
    // Bounds the recursion and with it the stack. The report needs 5: object 0, runs 1, run 2,
    // files 3, file 4, its fields 5.
    static constexpr int kMaxDepth = 16;

    void space() {
        while (m_nPos < m_text.size() && (m_text[m_nPos] == ' ' || m_text[m_nPos] == '\n' ||
                                          m_text[m_nPos] == '\r' || m_text[m_nPos] == '\t'))
            ++m_nPos;
    }
    bool take(char c) {
        space();
        if (m_nPos >= m_text.size() || m_text[m_nPos] != c) return false;
        ++m_nPos;
        return true;
    }
    bool word(const char* w) {
        size_t n = std::char_traits<char>::length(w);
        if (m_text.compare(m_nPos, n, w) != 0) return false;
        m_nPos += n;
        return true;
    }
    bool value(jsonValue& out, int depth) {
        if (depth > kMaxDepth) return false;
        space();
        if (m_nPos >= m_text.size()) return false;
        char c = m_text[m_nPos];
        if (c == '{') return object(out, depth);
        if (c == '[') return array(out, depth);
        if (c == '"') {
            out.type = jsonValue::STRING;
            return string(out.s);
        }
        if (word("true") || word("false")) {
            out.type = jsonValue::BOOL;
            // c was read before word() moved on, so it still tells true from false.
            out.b = c == 't';
            return true;
        }
        if (word("null")) return true;
        return number(out);
    }
    bool number(jsonValue& out) {
        size_t start = m_nPos;
        // Gathers the characters a number can hold; strtod then judges their order. "1-2" is
        // gathered whole, but strtod stops at the minus, so it is refused.
        while (m_nPos < m_text.size() && std::string("+-0123456789.eE").find(m_text[m_nPos]) != std::string::npos)
            ++m_nPos;
        if (start == m_nPos) return false;
        char* end = nullptr;
        std::string digits = m_text.substr(start, m_nPos - start);
        out.type = jsonValue::NUMBER;
        out.n = std::strtod(digits.c_str(), &end);
        return end && *end == '\0';
    }
    bool string(std::string& out) {
        ++m_nPos;
        while (m_nPos < m_text.size()) {
            char c = m_text[m_nPos++];
            if (c == '"') return true;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (m_nPos >= m_text.size()) return false;
            char e = m_text[m_nPos++];
            // The two tables run in step: n is at index 5 of plain, and index 5 of meant is a line
            // feed.
            const char* plain = "\"\\/bfnrt";
            const char* meant = "\"\\/\b\f\n\r\t";
            const char* at = std::char_traits<char>::find(plain, 8, e);
            if (at) {
                out += meant[at - plain];
            } else if (e == 'u' && m_nPos + 4 <= m_text.size()) {
                unsigned long code = std::strtoul(m_text.substr(m_nPos, 4).c_str(), nullptr, 16);
                m_nPos += 4;
                // The writer only makes \u00XX (one byte); anything wider is kept as '?'.
                out += code < 0x100 ? static_cast<char>(code) : '?';
            } else {
                return false;
            }
        }
        return false;
    }
    template <typename Each>
    bool list(char closing, Each each) {
        // Steps over the opening bracket. After a comma another element must follow, so "[1,]" is
        // refused; an empty list ends at the first test.
        ++m_nPos;
        if (take(closing)) return true;
        do {
            if (!each()) return false;
        } while (take(','));
        return take(closing);
    }
    bool array(jsonValue& out, int depth) {
        out.type = jsonValue::ARRAY;
        return list(']', [&] {
            out.items.emplace_back();
            return value(out.items.back(), depth + 1);
        });
    }
    bool object(jsonValue& out, int depth) {
        out.type = jsonValue::OBJECT;
        return list('}', [&] {
            std::string name;
            if (!take('"')) return false;
            // take() checks for the quote past any blanks; string() steps over it itself, so it is
            // given back.
            --m_nPos;
            return string(name) && take(':') && value(out.fields[name], depth + 1);
        });
    }

    const std::string& m_text;
    size_t m_nPos = 0;
};

// Missing and wrongly typed fields read as empty, so a report with other fields still loads.
std::string textOf(const jsonValue& v, const char* name) {
    const jsonValue* f = v.get(name);
    return f && f->type == jsonValue::STRING ? bounded(f->s) : std::string();
}

int64_t numberOf(const jsonValue& v, const char* name) {
    const jsonValue* f = v.get(name);
    // The value has passed through a double, which is exact for whole numbers up to 2^53.
    return f && f->type == jsonValue::NUMBER ? static_cast<int64_t>(f->n) : 0;
}

runFileReport fileFrom(const jsonValue& v) {
    runFileReport f;
    f.strUrl = textOf(v, "url");
    f.strProtocol = textOf(v, "protocol");
    f.strKind = textOf(v, "kind");
    f.nStatus = static_cast<long>(numberOf(v, "status"));
    f.nBytes = numberOf(v, "bytes");
    f.nMillis = numberOf(v, "ms");
    f.strMd5 = textOf(v, "md5");
    f.strVerdict = textOf(v, "verdict");
    f.strReason = textOf(v, "reason");
    f.nSettings = static_cast<int>(numberOf(v, "settings"));
    return f;
}

runRecord runFrom(const jsonValue& v) {
    runRecord r;
    r.nStarted = numberOf(v, "started");
    r.nEnded = numberOf(v, "ended");
    r.strTrigger = textOf(v, "trigger");
    r.strServer = textOf(v, "server");
    // A value that is not a list has no items, so the loop passes over it. Entries beyond the
    // limits or of another type are dropped.
    if (const jsonValue* files = v.get("files"))
        for (const jsonValue& f : files->items)
            if (r.vFiles.size() < kReportFiles && f.type == jsonValue::OBJECT) r.vFiles.push_back(fileFrom(f));
    r.nFilesLeftOut = static_cast<int>(numberOf(v, "files_left_out"));
    r.nSettingsChanged = static_cast<int>(numberOf(v, "settings_changed"));
    if (const jsonValue* res = v.get("resources"))
        for (const jsonValue& item : res->items)
            if (r.vResources.size() < kReportResources && item.type == jsonValue::STRING)
                r.vResources.push_back(bounded(item.s));
    r.strFirmware = textOf(v, "firmware");
    r.nFirmwareError = static_cast<int>(numberOf(v, "firmware_error"));
    r.strResult = textOf(v, "result");
    r.strNotice = textOf(v, "notice");
    const jsonValue* reboot = v.get("reboot");
    r.bReboot = reboot && reboot->type == jsonValue::BOOL && reboot->b;
    return r;
}

// "2026-12-21 14:01:32 UTC" from seconds since the epoch, by the civil calendar.
std::string utcText(int64_t seconds) {
    // Rounds down, also before 1970: -1 gives day -1 and 86399 seconds, so 23:59:59. Plain
    // division would give day 0 and a negative rest.
    int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    int64_t rest = seconds - days * 86400;
    // Counts days from 1 March of year 0, which puts a leap day at the end of its counted year. An
    // era is 400 years, 146097 days. Day 0 gives z 719468, era 4 and day 135080 of it.
    int64_t z = days + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    // Takes the leap days out before dividing by 365. For day 135080, 134991 / 365 gives year 369
    // of the era, and doy becomes 306.
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0. With doy 306, mp is 1532 / 153 = 10, day is 306 - 306 + 1 = 1
    // and month is 10 - 9 = 1, January.
    int64_t mp = (5 * doy + 2) / 153;
    int64_t day = doy - (153 * mp + 2) / 5 + 1;
    int64_t month = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the counted year but belong to the next calendar one: 369 + 1600
    // + 1 = 1970.
    int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    char out[128];
    std::snprintf(out, sizeof out, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld UTC", static_cast<long long>(year),
                  static_cast<long long>(month), static_cast<long long>(day), static_cast<long long>(rest / 3600),
                  static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
    return out;
}

// The text form goes to terminals: bytes outside printable ASCII are shown as \xNN.
std::string printable(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        }
    }
    return out;
}

std::string fileLine(const runFileReport& f) {
    std::string verdict = f.strVerdict;
    if (!f.strReason.empty()) verdict += " (" + f.strReason + ")";
    if (f.nSettings > 0) verdict += ", " + std::to_string(f.nSettings) + " settings";
    // The fixed columns go through this buffer; verdict, URL and digest are appended after it and
    // cannot be cut by its size.
    char line[160];
    std::snprintf(line, sizeof line, "  %-8s %-5s %3ld %10lld B %6lld ms  ", f.strKind.c_str(), f.strProtocol.c_str(),
                  f.nStatus, static_cast<long long>(f.nBytes), static_cast<long long>(f.nMillis));
    return line + printable(verdict) + "  " + printable(f.strUrl) + (f.strMd5.empty() ? "" : "  md5 " + printable(f.strMd5)) + "\n";
}

std::string runText(const runRecord& r, size_t number, size_t total) {
    std::string out = "run " + std::to_string(number) + " of " + std::to_string(total) + ": " + utcText(r.nStarted) +
                      ", " + printable(r.strTrigger) + ", result " + printable(r.strResult) + ", notice " +
                      printable(r.strNotice) + (r.bReboot ? ", reboot" : "") + "\n";
    out += "  server " + (r.strServer.empty() ? std::string("none") : printable(r.strServer)) + "\n";
    for (const runFileReport& f : r.vFiles) out += fileLine(f);
    if (r.nFilesLeftOut > 0) out += "  ... " + std::to_string(r.nFilesLeftOut) + " more files\n";
    out += "  settings changed " + std::to_string(r.nSettingsChanged) + ", resources installed " +
           std::to_string(r.vResources.size()) + ", firmware " + printable(r.strFirmware);
    if (r.nFirmwareError) out += " (error " + std::to_string(r.nFirmwareError) + ")";
    out += "\n";
    for (const std::string& res : r.vResources) out += "  installed " + printable(res) + "\n";
    return out;
}

bool saveRuns(const std::vector<runRecord>& runs) {
    if (fsWriteFileAtomic(kReportFile, runReportJson(runs))) return true;
    ZLOG(LOG_LEVEL_ERROR, "Writing the run report %s failed\n", kReportFile);
    return false;
}

}  // namespace

std::string runReportJson(const std::vector<runRecord>& runs) {
    std::string out;
    jsonWriter w(out);
    w.open('{');
    w.number("version", kReportVersion, "  ");
    w.key("runs", "  ");
    w.open('[');
    for (const runRecord& r : runs) putRun(w, r);
    w.close(']', "  ");
    w.close('}', "");
    out += "\n";
    return out;
}

bool runReportParse(const std::string& json, std::vector<runRecord>& runs) {
    // Cleared first: after a false return the list is empty, not the caller's old one.
    runs.clear();
    jsonValue doc;
    if (!jsonReader(json).document(doc) || doc.type != jsonValue::OBJECT) return false;
    const jsonValue* list = doc.get("runs");
    if (!list || list->type != jsonValue::ARRAY) return false;
    for (const jsonValue& v : list->items)
        if (v.type == jsonValue::OBJECT) runs.push_back(runFrom(v));
    // The oldest runs are at the front, so the newest kReportRuns remain.
    if (runs.size() > kReportRuns) runs.erase(runs.begin(), runs.end() - static_cast<long>(kReportRuns));
    return true;
}

std::string runReportText(const std::vector<runRecord>& runs) {
    std::string out;
    for (size_t i = 0; i < runs.size(); ++i) out += runText(runs[i], i + 1, runs.size());
    return out;
}

std::vector<runRecord> runReportLoad() {
    std::vector<runRecord> runs;
    std::string text;
    // No file yet is the normal case before the first run and is not logged; the caller starts
    // from an empty list.
    if (!pathFileExist(kReportFile) || !fsReadFile(kReportFile, text, kReportMaxBytes)) return runs;
    if (!runReportParse(text, runs)) ZLOG(LOG_LEVEL_WARNING, "Run report %s unreadable, a new one starts\n", kReportFile);
    return runs;
}

// Also used in the middle of a run by FirmwareInstalling. If the phone restarts before End, that
// unfinished record stays in the history as the run's trace.
bool runReportAppend(const runRecord& run) {
    std::vector<runRecord> runs = runReportLoad();
    // The record written before a firmware install is this run's: the end replaces it.
    if (!runs.empty() && runs.back().nStarted == run.nStarted && runs.back().strResult == "unfinished")
        runs.pop_back();
    runs.push_back(run);
    if (runs.size() > kReportRuns) runs.erase(runs.begin(), runs.end() - static_cast<long>(kReportRuns));
    return saveRuns(runs);
}

// ---- the run in progress

runReport& currentRun() {
    static runReport run;
    return run;
}

void runReport::Begin(unsigned message, bool urlFromPnp) {
    m_run = runRecord();
    m_bOpen = true;
    m_bLastTaken = true;
    m_nConfigFile = -1;
    m_run.nStarted = wallNow();
    // The order decides: a start message counts as scheduled if the flag is set, and a
    // plug-and-play answer without a URL falls through to power-on.
    if (message == MSG_ZAPR_START && m_bScheduled)
        m_run.strTrigger = "schedule";
    else if (message == MSG_NET_CHANGED)
        m_run.strTrigger = "dhcp";
    else if (message == MSG_PNP_ANSWER && urlFromPnp)
        m_run.strTrigger = "plug-and-play";
    else if (message == MSG_PNP_ANSWER || message == MSG_TIMER)
        m_run.strTrigger = "power-on";
    else
        m_run.strTrigger = "message";
    // Other messages leave the flag alone, so a run in between does not use up the scheduled
    // start.
    if (message == MSG_ZAPR_START) m_bScheduled = false;
}

void runReport::Server(const netUrl& url) {
    if (m_bOpen) m_run.strServer = bounded(maskedUrl(url));
}

// The pointer holds until the next file is added, since the vector may move. With the list full
// the file is counted, and marking it taken keeps a later verdict from landing on the entry before
// it.
runFileReport* runReport::addFile() {
    m_bLastTaken = false;
    if (m_run.vFiles.size() >= kReportFiles) {
        ++m_run.nFilesLeftOut;
        m_bLastTaken = true;
        return nullptr;
    }
    m_run.vFiles.emplace_back();
    return &m_run.vFiles.back();
}

runFileReport* runReport::lastFile() {
    return m_bLastTaken || m_run.vFiles.empty() ? nullptr : &m_run.vFiles.back();
}

void runReport::Fetched(const netUrl& url, const char* localPath, bool stored, int64_t startedMs) {
    if (!m_bOpen) return;
    runFileReport* f = addFile();
    if (!f) return;
    // Fetched belongs right after its transfer, as this tells about the latest one.
    const dlAnswer answer = dl_last_answer();
    f->strUrl = bounded(maskedUrl(url));
    f->strProtocol = bounded(url.scheme);
    f->strKind = "config";
    // A local copy or a TFTP file starts no answer of its own: the last one is another file's.
    const bool answered = url.scheme != "file" && url.scheme != "tftp";
    f->nStatus = answered ? answer.nStatus : 0;
    f->nMillis = platformClock().monotonicMs() - startedMs;
    fsStatInfo st;
    // The size on disk, not the body bytes of the answer: a resumed transfer brings less than the
    // whole file.
    if (stored && fsStat(localPath, st)) f->nBytes = st.size;
    // The transfer digests what it writes; only a file it did not bring is read again.
    if (stored) f->strMd5 = answered && answer.szMd5[0] ? std::string(answer.szMd5) : md5OfFile(localPath);
    // Until something judges it: a file the run only used (a security file) stays so.
    if (stored) f->strVerdict = "fetched";
    if (stored && answer.bNotModified) {
        // The server's 304 left the local file as it was: nothing came, nothing to judge.
        f->nBytes = 0;
        f->strMd5.clear();
        f->strVerdict = "unchanged";
        f->strReason = "not modified";
        // Closed at once, so that a Parsing or Resource call that follows does not judge it.
        m_bLastTaken = true;
    }
    if (!stored) {
        f->strVerdict = "failed";
        f->strReason = "not fetched";
        m_bLastTaken = true;
    }
}

void runReport::Parsing(const char* localPath) {
    if (!m_bOpen) return;
    if (!lastFile()) {
        // A local file applied on request: nothing was fetched for it.
        runFileReport* f = addFile();
        if (f) {
            f->strUrl = localPath;
            f->strProtocol = "file";
            f->strKind = "config";
            f->strMd5 = md5OfFile(localPath);
        }
    }
    m_bLastTaken = true;
    // An index, not a pointer: files added while this one is parsed can make the vector move its
    // entries. SettingsChanged uses it until Parsed clears it.
    m_nConfigFile = m_run.vFiles.empty() ? -1 : static_cast<int>(m_run.vFiles.size()) - 1;
}

void runReport::Parsed(int rc, bool md5Same) {
    if (!m_bOpen || m_nConfigFile < 0) return;
    runFileReport& f = m_run.vFiles[static_cast<size_t>(m_nConfigFile)];
    if (rc == 0) {
        // The same digest alone is not enough: with md5Same and 2 settings changed the verdict is
        // applied, with none it is unchanged.
        f.strVerdict = md5Same && f.nSettings == 0 ? "unchanged" : "applied";
    } else {
        f.strVerdict = "refused";
        f.strReason = rc == -2 ? "cannot decrypt" : rc == -1 ? "no valid line" : "too large for memory";
    }
    m_nConfigFile = -1;
}

void runReport::SettingsChanged(int count) {
    if (!m_bOpen) return;
    // The run's total also counts changes made while no configuration file is being parsed.
    m_run.nSettingsChanged += count;
    if (m_nConfigFile >= 0) m_run.vFiles[static_cast<size_t>(m_nConfigFile)].nSettings += count;
}

void runReport::Resource(const std::string& target, bool changed, bool installed) {
    if (!m_bOpen) return;
    // Recorded before the look for a waiting file, so an installed resource is listed even when
    // none waits.
    if (installed && m_run.vResources.size() < kReportResources) m_run.vResources.push_back(bounded(target));
    runFileReport* f = lastFile();
    if (!f) return;
    f->strKind = "resource";
    // Installed wins. Changed but not installed is refused; neither means unchanged.
    f->strVerdict = installed ? "applied" : changed ? "refused" : "unchanged";
    if (changed && !installed) f->strReason = "the parser did not install it";
    m_bLastTaken = true;
}

void runReport::Firmware(const std::string& url, bool installed, int error) {
    if (!m_bOpen) return;
    // An installed image wins over an error code; without one, 0 means it was refused rather than
    // failed. Set before the file entry, so a full list does not lose it.
    m_run.strFirmware = installed ? "installed" : error ? "failed" : "refused";
    m_run.nFirmwareError = error;
    runFileReport* f = addFile();
    if (!f) return;
    netUrl parsed = parseUrl(url);
    const dlAnswer answer = dl_last_answer();
    f->strUrl = bounded(maskedUrl(parsed));
    f->strProtocol = bounded(parsed.scheme);
    f->strKind = "firmware";
    f->nStatus = parsed.scheme == "tftp" ? 0 : answer.nStatus;
    f->nBytes = answer.nBodyBytes;
    f->strVerdict = installed ? "applied" : error ? "failed" : "refused";
    if (error) f->strReason = "error " + std::to_string(error);
    m_bLastTaken = true;
}

void runReport::FirmwareInstalling() {
    if (!m_bOpen) return;
    // Works on a copy, as the run itself stays open. The start time is kept: by it and the result
    // "unfinished" the append at the end finds this record and replaces it.
    runRecord snapshot = m_run;
    snapshot.strFirmware = "installing";
    snapshot.strResult = "unfinished";
    snapshot.strNotice = "none";
    snapshot.bReboot = true;
    runReportAppend(snapshot);
}

void runReport::Notice(bool success) {
    if (m_bOpen) m_run.strNotice = success ? "ok" : "fail";
}

void runReport::End(int result, bool reboot) {
    if (!m_bOpen) return;
    // Closed here, so a second End or a late call adds nothing.
    m_bOpen = false;
    m_run.nEnded = wallNow();
    m_run.strResult = result ? "ok" : "fail";
    // Empty means Notice was not called in this run.
    if (m_run.strNotice.empty()) m_run.strNotice = "none";
    m_run.bReboot = reboot;
    runReportAppend(m_run);
}
