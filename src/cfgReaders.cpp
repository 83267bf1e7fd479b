// The M7, M1 and M2 configuration file readers.
#include "cfgReaders.h"

#include <cstdio>
#include <cstring>

#include "log.h"
#include "phoneFiles.h"
#include "platform/files.h"
#include "platform/settings.h"
#include "sysutil.h"
#include "zaproTranslator.h"

namespace {

constexpr size_t kDottedKeyMax = 127;
constexpr size_t kVersionLineMax = 30;
// Longer M7 lines are dropped rather than held in memory whole.
constexpr size_t kM7LineMax = 64 * 1024;

const char* const kM2Prefixes[] = {"cfg:", "bin:", "rom:", "ini:", "psw:"};

bool startsWith(const std::string& text, const char* prefix) { return text.compare(0, std::strlen(prefix), prefix) == 0; }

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

bool stripBom(const char* path) {
    std::string data;
    if (!fsReadFile(path, data) || !hasBom(data)) return false;
    return fsWriteFileAtomic(path, data.substr(3));
}

// The value of one M7 line, false for comments, blank and malformed lines; bStop at a
// section header.
bool parseM7Line(const std::string& raw, std::string& key, std::string& value, bool& bStop) {
    size_t b = raw.find_first_not_of(" \t\r\n\v\f");
    if (b == std::string::npos) return false;
    if (raw[b] == '#') return false;
    if (raw[b] == '[' && raw.find(']', b) != std::string::npos) {
        bStop = true;
        return false;
    }
    size_t eq = raw.find('=', b);
    if (eq == std::string::npos) return false;
    key = sysTrim(raw.substr(b, eq - b));
    if (key.empty()) return false;
    value = sysTrim(raw.substr(eq + 1));
    return true;
}

// One line of at most max bytes; false at the end of the file. bTooLong when the line was
// longer and has been skipped to its end.
// One line without its '\n'; a line longer than max is flagged and its rest skipped.
// The file belongs to this thread alone, so the unlocked stdio reads serve.
bool readLine(FILE* file, std::string& line, size_t max, bool& bTooLong) {
    line.clear();
    bTooLong = false;
    int c;
    bool any = false;
    while ((c = getc_unlocked(file)) != EOF) {
        any = true;
        if (c == '\n') return true;
        if (line.size() < max)
            line += static_cast<char>(c);
        else
            bTooLong = true;
    }
    return any;
}

std::string webLoginName(const iniFile& cfg, const char* role) {
    std::string name = sysTrim(cfg.GetTextValue("UserName", role, ""));
    if (name.empty()) name = sysTrim(kobGetProfileString(kUserIni, "UserName", role, ""));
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
        if (!startsWith(text, prefix)) continue;
        std::string rest = text.substr(4);
        target = sysTrim(rest.substr(0, rest.find(',')));
        return text.substr(0, 3);
    }
    return std::string();
}

void addReversePair(cfgPairList& pairs, const std::string& path, const std::string& section, const std::string& key,
                    const std::string& value) {
    std::string dotted = zaproTranslator::getInstance()->lookupKey(path, section, key);
    if (dotted.empty()) return;
    if (dotted.size() > kDottedKeyMax) dotted.resize(kDottedKeyMax);
    pairs.emplace_back(dotted, sysTrim(value));
}

void addM1Entry(cfgPairList& pairs, const std::string& section, const std::string& path, const std::string& key,
                const std::string& value) {
    if (path == "/plovant/config/.htpasswd") {
        pairs.emplace_back("security." + section, sysTrim(value));
        return;
    }
    addReversePair(pairs, path, section, key, value);
}

void addM2Entry(cfgPairList& pairs, const std::string& word, const std::string& path, const std::string& key,
                const std::string& value) {
    if (startsWith(key, "802.1X.")) {
        addReversePair(pairs, path, "802.1X", key.substr(7), value);
    } else if (word == "psw") {
        bool bDelete = !key.empty() && key[0] == '-';
        std::string name = bDelete ? key.substr(1) : key;
        addReversePair(pairs, path, bDelete ? "del_user" : "user", "", name + ":" + value);
    } else {
        size_t dot = key.find('.');
        if (dot == std::string::npos) return;  // names no ini key
        addReversePair(pairs, path, key.substr(0, dot), key.substr(dot + 1), value);
    }
}

}  // namespace

bool readConfigFile(const char* path, bool& bM7, cfgPairList& pairs) {
    pairs.clear();
    bool bBom = false;
    bM7 = detectM7(path, bBom);
    if (bM7) return readM7File(path, pairs);
    if (bBom) stripBom(path);
    return readM1M2File(path, pairs);
}

bool readM7File(const char* path, cfgPairList& pairs) {
    ZLOG(LOG_LEVEL_INFO, "Load M7\n");
    chFileStdio file(path, "rb");
    if (!file.IsFileOpened()) return false;
    std::string line, key, value;
    bool bTooLong = false;
    while (readLine(file.Handle(), line, kM7LineMax, bTooLong)) {
        if (bTooLong) {
            ZLOG(LOG_LEVEL_WARNING, "Skip line longer than %zu bytes\n", kM7LineMax);
            continue;
        }
        bool bStop = false;
        if (parseM7Line(line, key, value, bStop)) pairs.emplace_back(key, value);
        if (bStop) break;
    }
    return !pairs.empty();
}

bool readM1M2File(const char* path, cfgPairList& pairs) {
    ZLOG(LOG_LEVEL_INFO, "Load M1 Or M2\n");
    iniFile cfg;
    if (!cfg.Load(path)) {
        ZLOG(LOG_LEVEL_INFO, "failed to load [%s]\n", path);
        return false;
    }
    for (const iniSection& section : cfg.Sections()) {
        std::string target;
        std::string word = m2Word(section.name, target);
        if (!word.empty()) ZLOG(LOG_LEVEL_INFO, "Load m2 mode!!!\n");
        for (const iniEntry& entry : section.entries) {
            if (entry.key.empty() || entry.key[0] == '#') continue;
            if (!word.empty()) {
                addM2Entry(pairs, word, target, entry.key, entry.value);
                continue;
            }
            if (entry.key == "path" || entry.key == "Path") {
                target = sysTrim(entry.value);
                continue;
            }
            if (const char* role = passwordRole(section.name)) {
                std::string name = webLoginName(cfg, role);
                if (name.empty())
                    ZLOG(LOG_LEVEL_WARNING, "Get [%s] name fail\n", role);
                else
                    pairs.emplace_back("security.user_password", name + ":" + sysTrim(entry.value));
                continue;
            }
            addM1Entry(pairs, section.name, target, entry.key, entry.value);
        }
    }
    return !pairs.empty();
}
