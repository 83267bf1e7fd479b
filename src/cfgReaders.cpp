// The M7, M1 and M2 configuration file readers.
#include "cfgReaders.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "cfgCrypto.h"
#include "log.h"
#include "phoneFiles.h"
#include "platform/files.h"
#include "platform/settings.h"
#include "platform/settingsIni.h"
#include "platform/textUtil.h"
#include "sysutil.h"
#include "zaproTranslator.h"

namespace {

constexpr size_t kDottedKeyMax = 127;
constexpr size_t kVersionLineMax = 30;
// Unknown keys named in the log before only their count goes on.
constexpr size_t kUnknownNamed = 5;
constexpr size_t kCopyChunk = 64 * 1024;

const char* const kM2Prefixes[] = {"cfg:", "bin:", "rom:", "ini:", "psw:"};


bool hasBom(const std::string& text) { return text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0; }

// Reads the first line (at most 30 characters); M7 when it carries the version marker.
bool detectM7(const char* path, bool& bBom) {
    bBom = false;
    chFileStdio file(path, "rb");
    if (!file.IsFileOpened()) {
        ZLOG(LOG_LEVEL_ERROR, "Open %s fail\n", path);
        return false;
    }
    char line[kVersionLineMax + 1] = {};
    if (!std::fgets(line, sizeof(line), file.Handle())) {
        ZLOG(LOG_LEVEL_ERROR, "Get version err\n");
        return false;
    }
    const char* text = line;
    if (hasBom(line)) {
        bBom = true;
        text += 3;
    }
    char word[kVersionLineMax + 1] = {};
    return std::sscanf(text, "#!version:%30s", word) == 1 && word[0] != '\0';
}

// Copies the file without its first three bytes beside it and renames the copy over it,
// a chunk at a time: the file may be as large as the download cap.
bool stripBom(const char* path) {
    const std::string copy = std::string(path) + "bom";
    {
        chFileStdio in(path, "rb");
        chFileStdio out(copy.c_str(), "wb");
        if (!in.IsFileOpened() || !out.IsFileOpened() || !fsChmod(copy.c_str(), 0600)) return false;
        std::vector<char> buffer(kCopyChunk);
        bool ok = in.Read(buffer.data(), 1, 3) == 3;
        for (size_t n; ok && (n = in.Read(buffer.data(), 1, buffer.size())) > 0;) ok = out.Write(buffer.data(), 1, n) == n;
        ok = ok && !std::ferror(in.Handle()) && out.Flush() && out.Close();
        if (!ok) {
            out.Close();
            fsRemoveFile(copy.c_str());
            return false;
        }
    }
    if (fsRename(copy.c_str(), path)) return true;
    fsRemoveFile(copy.c_str());
    return false;
}

// The text without the white space textTrim removes at either end; inline, as it runs
// twice a line.
std::string_view trimmed(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    size_t b = 0, e = text.size();
    while (b < e && blank(text[b])) ++b;
    while (e > b && blank(text[e - 1])) --e;
    return text.substr(b, e - b);
}

// The value of one M7 line, false for comments, blank and malformed lines; bStop at a
// section header. Key and value are views of the line.
bool parseM7Line(std::string_view raw, std::string_view& key, std::string_view& value, bool& bStop) {
    size_t b = raw.find_first_not_of(" \t\r\n\v\f");
    if (b == std::string_view::npos) return false;
    if (raw[b] == '#') return false;
    if (raw[b] == '[' && raw.find(']', b) != std::string_view::npos) {
        bStop = true;
        return false;
    }
    size_t eq = raw.find('=', b);
    if (eq == std::string_view::npos) return false;
    key = trimmed(raw.substr(b, eq - b));
    if (key.empty()) return false;
    value = trimmed(raw.substr(eq + 1));
    return true;
}

// The lines of a file one at a time, read a block at a time; overlong lines are skipped,
// with a warning unless bQuiet (a second pass over the same file). With a digest, every
// byte of the file goes through it: finish() reads what the lines did not.
class lineReader {
public:
    explicit lineReader(const char* path, bool bQuiet = false, md5Digest* digest = nullptr)
        : m_file(path, "rb"), m_bQuiet(bQuiet), m_pDigest(digest), m_buffer(kCopyChunk) {}
    bool ok() const { return m_file.IsFileOpened(); }
    // One line without its '\n', valid until the next call; false at the end of the file.
    bool next(std::string_view& line) {
        for (;;) {
            bool bTooLong = false;
            if (!readLine(line, bTooLong)) return false;
            if (!bTooLong) return true;
            if (!m_bQuiet) ZLOG(LOG_LEVEL_WARNING, "Skip line longer than %zu bytes\n", CFG_LINE_MAX);
        }
    }
    bool next(std::string& line) {
        std::string_view view;
        if (!next(view)) return false;
        line.assign(view.data(), view.size());
        return true;
    }
    void finish() {
        while (fill()) m_nPos = m_nEnd;
    }

private:
    // A line longer than CFG_LINE_MAX is flagged and its rest skipped. A line inside the
    // block is given where it lies; one across blocks is put together.
    bool readLine(std::string_view& line, bool& bTooLong) {
        m_strLine.clear();
        bool any = false;
        for (;;) {
            if (m_nPos == m_nEnd && !fill()) {
                line = m_strLine;
                return any;
            }
            const char* start = m_buffer.data() + m_nPos;
            const size_t avail = m_nEnd - m_nPos;
            const char* end = static_cast<const char*>(std::memchr(start, '\n', avail));
            const size_t take = end ? static_cast<size_t>(end - start) : avail;
            const size_t room = CFG_LINE_MAX - std::min(m_strLine.size(), CFG_LINE_MAX);
            if (take > room) bTooLong = true;
            m_nPos += end ? take + 1 : take;
            if (end && !any) {
                line = std::string_view(start, take);
                return true;
            }
            any = true;
            if (!bTooLong) m_strLine.append(start, take);
            if (end) {
                line = m_strLine;
                return true;
            }
        }
    }
    bool fill() {
        m_nPos = m_nEnd = 0;
        const size_t n = m_file.Read(m_buffer.data(), 1, m_buffer.size());
        if (m_pDigest && n > 0) m_pDigest->update(m_buffer.data(), n);
        if (m_pDigest && n == 0 && std::ferror(m_file.Handle())) m_pDigest->fail();
        m_nEnd = n;
        return n > 0;
    }

    chFileStdio m_file;
    bool m_bQuiet;
    md5Digest* m_pDigest;
    std::vector<char> m_buffer;
    size_t m_nPos = 0, m_nEnd = 0;
    std::string m_strLine;  // a line across blocks
};

// One ini line read as the phone's ini files are: a header sets section, a key line fills
// key and value; comments and other lines give false.
bool parseIniLine(const std::string& raw, std::string& section, std::string& key, std::string& value, bool& bHeader) {
    iniLines::line l = iniLines::parseLine(raw, section);
    bHeader = l.kind == iniLines::kindSection;
    section = l.section;
    if (l.kind != iniLines::kindKey) return false;
    key = std::move(l.key);
    value = std::move(l.value);
    return true;
}

// The login names of the three roles a [UserName] section of the file gives (the first
// value of each, as the ini lookup would find it).
struct fileLoginNames {
    std::string admin, user, var;
    bool bAdmin = false, bUser = false, bVar = false;

    void read(const char* path) {
        lineReader lines(path, true);
        std::string line, section, key, value;
        bool bHeader = false;
        while (lines.next(line)) {
            if (!parseIniLine(line, section, key, value, bHeader) || section != "UserName") continue;
            take(key, value);
        }
    }
    void take(const std::string& key, const std::string& value) {
        if (key == "admin" && !bAdmin) admin = value, bAdmin = true;
        if (key == "user" && !bUser) user = value, bUser = true;
        if (key == "var" && !bVar) var = value, bVar = true;
    }
    std::string of(const char* role) const {
        if (std::strcmp(role, "admin") == 0) return admin;
        if (std::strcmp(role, "user") == 0) return user;
        return var;
    }
};

std::string webLoginName(const fileLoginNames& names, const char* role) {
    std::string name = textTrim(names.of(role));
    if (name.empty()) name = textTrim(kobGetProfileString(kUserIni, "UserName", role, ""));
    return name;
}

const char* passwordRole(const std::string& section) {
    if (section == "AdminPassword") return "admin";
    if (section == "UserPassword") return "user";
    if (section == "VarPassword") return "var";
    return nullptr;
}

// The M2 prefix word of a section header, empty for an M1 section.
std::string m2Word(const std::string& header, std::string& target) {
    size_t b = header.find_first_not_of(" \t");
    std::string text = b == std::string::npos ? std::string() : header.substr(b);
    for (const char* prefix : kM2Prefixes) {
        if (!textStartsWith(text, prefix)) continue;
        std::string rest = text.substr(4);
        target = textTrim(rest.substr(0, rest.find(',')));
        return text.substr(0, 3);
    }
    return std::string();
}

// The reverse lookups of an ini file's entries; a run of entries naming the same ini key
// (a file repeating one setting) costs one lookup.
class reverseKeys {
public:
    std::string dotted(const std::string& path, const std::string& section, const std::string& key) {
        if (path != m_strPath || section != m_strSection || key != m_strKey) {
            m_strPath = path;
            m_strSection = section;
            m_strKey = key;
            m_strDotted = zaproTranslator::getInstance()->lookupKey(path, section, key);
            if (m_strDotted.size() > kDottedKeyMax) m_strDotted.resize(kDottedKeyMax);
        }
        return m_strDotted;
    }

private:
    std::string m_strPath, m_strSection, m_strKey, m_strDotted;
};

// The M1 and M2 entries of one file, fed line by line.
class m1m2Reader {
public:
    m1m2Reader(cfgPairCollector& out, const fileLoginNames& names) : m_out(out), m_names(names) {}

    void header(const std::string& section) {
        m_strSection = section;
        m_strTarget.clear();
        m_strWord = m2Word(section, m_strTarget);
        // Once per file: a file of headers alone must not flood the log.
        if (!m_strWord.empty() && !m_bM2Logged) ZLOG(LOG_LEVEL_INFO, "Load m2 mode!!!\n");
        m_bM2Logged = m_bM2Logged || !m_strWord.empty();
    }
    void entry(const std::string& key, const std::string& value) {
        if (key.empty() || key[0] == '#') return;
        if (!m_strWord.empty()) {
            addM2Entry(key, value);
            return;
        }
        if (key == "path" || key == "Path") {
            m_strTarget = textTrim(value);
            return;
        }
        if (const char* role = passwordRole(m_strSection)) {
            std::string name = webLoginName(m_names, role);
            if (name.empty())
                ZLOG(LOG_LEVEL_WARNING, "Get [%s] name fail\n", role);
            else
                m_out.add("security.user_password", name + ":" + textTrim(value));
            return;
        }
        if (m_strTarget == "/plovant/config/.htpasswd") {
            m_out.add("security." + m_strSection, textTrim(value));
            return;
        }
        addReversePair(m_strTarget, m_strSection, key, value);
    }

private:
    void addReversePair(const std::string& path, const std::string& section, const std::string& key,
                        const std::string& value) {
        if (path.empty()) return;
        std::string dotted = m_keys.dotted(path, section, key);
        if (!dotted.empty()) m_out.add(dotted, textTrim(value));
    }
    void addM2Entry(const std::string& key, const std::string& value) {
        if (textStartsWith(key, "802.1X.")) {
            addReversePair(m_strTarget, "802.1X", key.substr(7), value);
        } else if (m_strWord == "psw") {
            bool bDelete = !key.empty() && key[0] == '-';
            std::string name = bDelete ? key.substr(1) : key;
            addReversePair(m_strTarget, bDelete ? "del_user" : "user", "", name + ":" + value);
        } else {
            size_t dot = key.find('.');
            if (dot == std::string::npos) return;  // names no ini key
            addReversePair(m_strTarget, key.substr(0, dot), key.substr(dot + 1), value);
        }
    }

    cfgPairCollector& m_out;
    const fileLoginNames& m_names;
    reverseKeys m_keys;
    std::string m_strSection, m_strTarget, m_strWord;
    bool m_bM2Logged = false;
};

}  // namespace

cfgPairCollector::cfgPairCollector(cfgPairList& pairs, cfgMatchList* matches, size_t expected)
    : m_vPairs(pairs), m_pMatches(matches) {
    if (m_pMatches) m_pMatches->clear();
    m_vPairs.reserve(expected);
    if (m_pMatches) m_pMatches->reserve(expected);
    m_settings.reserve(expected);
}

void cfgPairCollector::add(std::string_view key, std::string_view value) {
    const size_t hash = entryIndex::hashOf(key);
    const uint32_t known = m_settings.find(hash, [&](uint32_t pos) { return m_vPairs[pos].first == key; });
    if (known != entryIndex::none) {
        if (!value.empty()) m_vPairs[known].second = value;
        return;
    }
    // Only the kind decides here; the item itself is built once, when it is applied, from
    // where this search found it.
    zaproMatch match;
    const std::string* kind = zaproTranslator::getInstance()->lookupMatch(key, match);
    if (!kind) {
        if (m_unknown.first.size() < kUnknownNamed) m_unknown.first.emplace_back(key.substr(0, kDottedKeyMax));
        ++m_unknown.count;
        return;
    }
    // A setting is one entry whatever its value; other kinds one per value.
    if (*kind == "cfg") {
        m_settings.insert(hash, static_cast<uint32_t>(m_vPairs.size()));
        push(key, value, match);
        return;
    }
    const size_t identity = entryIndex::combine(hash, entryIndex::hashOf(value));
    auto same = [&](uint32_t pos) { return m_vPairs[pos].first == key && m_vPairs[pos].second == value; };
    if (m_others.find(identity, same) != entryIndex::none) return;
    m_others.insert(identity, static_cast<uint32_t>(m_vPairs.size()));
    push(key, value, match);
}

void cfgPairCollector::push(std::string_view key, std::string_view value, const zaproMatch& match) {
    m_vPairs.emplace_back(key, value);
    if (m_pMatches) m_pMatches->push_back(match);
}

void cfgPairCollector::logUnknown() const {
    for (const std::string& key : m_unknown.first) ZLOG(LOG_LEVEL_WARNING, "Not found item %s\n", key.c_str());
    if (m_unknown.count > m_unknown.first.size())
        ZLOG(LOG_LEVEL_WARNING, "Not found %zu more items\n", m_unknown.count - m_unknown.first.size());
}

bool readConfigFile(const char* path, bool& bM7, cfgPairList& pairs, cfgUnknownKeys* unknown, std::string* md5,
                    cfgMatchList* matches) {
    pairs.clear();
    if (matches) matches->clear();
    if (unknown) *unknown = cfgUnknownKeys();
    bool bBom = false;
    bM7 = detectM7(path, bBom);
    if (bM7) return readM7File(path, pairs, unknown, md5, matches);
    if (bBom) stripBom(path);
    return readM1M2File(path, pairs, unknown, md5, matches);
}

namespace {

// Room for the entries of a file is made from its size at once, as if every line were a
// short setting; a large file gets a fixed room, then grows as it proves to hold more.
size_t expectedEntries(const char* path) {
    constexpr size_t kBytesPerEntry = 24, kEntriesMax = 32 * 1024;
    fsStatInfo info;
    if (!fsStat(path, info) || info.size <= 0) return 0;
    return std::min(static_cast<size_t>(info.size) / kBytesPerEntry, kEntriesMax);
}

// The digest takes the bytes after the last line read too: it is the whole file's.
bool finishReading(const cfgPairCollector& out, const cfgPairList& pairs, cfgUnknownKeys* unknown,
                   lineReader& lines, md5Digest& digest, std::string* md5) {
    out.logUnknown();
    if (unknown) *unknown = out.unknown();
    if (md5) {
        lines.finish();
        *md5 = digest.hex();
    }
    return !pairs.empty() || out.unknown().count > 0;
}

}  // namespace

bool readM7File(const char* path, cfgPairList& pairs, cfgUnknownKeys* unknown, std::string* md5,
                cfgMatchList* matches) {
    ZLOG(LOG_LEVEL_INFO, "Load M7\n");
    md5Digest digest;
    lineReader lines(path, false, md5 ? &digest : nullptr);
    if (!lines.ok()) return false;
    cfgPairCollector out(pairs, matches, expectedEntries(path));
    std::string_view line, key, value;
    while (lines.next(line)) {
        bool bStop = false;
        if (parseM7Line(line, key, value, bStop)) out.add(key, value);
        if (bStop) break;
    }
    return finishReading(out, pairs, unknown, lines, digest, md5);
}

bool readM1M2File(const char* path, cfgPairList& pairs, cfgUnknownKeys* unknown, std::string* md5,
                  cfgMatchList* matches) {
    ZLOG(LOG_LEVEL_INFO, "Load M1 Or M2\n");
    md5Digest digest;
    lineReader lines(path, false, md5 ? &digest : nullptr);
    if (!lines.ok()) {
        ZLOG(LOG_LEVEL_INFO, "failed to load [%s]\n", path);
        return false;
    }
    // Password sections may come before the [UserName] section that names their users.
    fileLoginNames names;
    names.read(path);
    cfgPairCollector out(pairs, matches, expectedEntries(path));
    m1m2Reader reader(out, names);
    std::string line, section, key, value;
    bool bHeader = false;
    while (lines.next(line)) {
        if (parseIniLine(line, section, key, value, bHeader))
            reader.entry(key, value);
        else if (bHeader)
            reader.header(section);
    }
    return finishReading(out, pairs, unknown, lines, digest, md5);
}
