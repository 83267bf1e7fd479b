#include "platform/settingsIni.h"

#include "platform/textUtil.h"

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// textTrim(text) == text, without the copy: every key write asks it.
bool isTrimmed(const std::string& text) {
    return text.empty() || (!textIsSpace(text.front()) && !textIsSpace(text.back()));
}

}  // namespace

iniLines::line iniLines::parseLine(const std::string& raw, const std::string& section) {
    line l;
    l.raw = raw;
    l.section = section;
    size_t first = 0;
    while (first < raw.size() && isBlank(raw[first])) ++first;
    if (first == raw.size() || raw[first] == ';' || raw[first] == '#') return l;
    if (raw[first] == '[') {
        size_t close = raw.find(']', first);
        if (close == std::string::npos) return l;
        l.kind = kindSection;
        l.section = textTrim(raw, first + 1, close);
        return l;
    }
    size_t eq = raw.find('=', first);
    if (eq == std::string::npos) return l;
    std::string key = textTrim(raw, first, eq);
    if (key.empty()) return l;
    l.kind = kindKey;
    l.key = key;
    size_t valueAt = eq + 1;
    while (valueAt < raw.size() && (raw[valueAt] == ' ' || raw[valueAt] == '\t')) ++valueAt;
    l.valueAt = valueAt;
    l.value = textTrim(raw, valueAt);
    return l;
}

iniLines& iniLines::operator=(const iniLines& other) {
    if (this != &other) {
        m_lines = other.m_lines;
        reindex();
    }
    return *this;
}

std::string iniLines::indexKey(const std::string& section, const std::string& key) {
    std::string k = section;
    k += '\0';
    k += key;
    return k;
}

void iniLines::parse(const std::string& text) {
    m_lines.clear();
    std::string section;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        m_lines.push_back(parseLine(text.substr(pos, end - pos), section));
        section = m_lines.back().section;
        pos = end + 1;
    }
    reindex();
}

// Keys and section anchors from the lines; a section's first block is the run of lines
// from its first header to the next header.
void iniLines::reindex() {
    m_mapKeys.clear();
    m_mapSections.clear();
    std::unordered_map<std::string, bool> seen;
    bool inFirstBlock = true;  // the "" section's block runs to the first header
    seen[""] = true;
    for (lineIter it = m_lines.begin(); it != m_lines.end(); ++it) {
        if (it->kind == kindSection) {
            inFirstBlock = !seen[it->section];
            seen[it->section] = true;
            if (inFirstBlock) m_mapSections[it->section] = sectionInfo{it, true};
        }
        indexLine(it, inFirstBlock);
    }
}

void iniLines::indexLine(lineIter it, bool inFirstBlock) {
    if (it->kind != kindKey) return;
    m_mapKeys[indexKey(it->section, it->key)].push_back(it);
    if (inFirstBlock) m_mapSections[it->section] = sectionInfo{it, true};
}

std::string iniLines::text() const {
    std::string out;
    for (const line& l : m_lines) {
        out += l.raw;
        out += '\n';
    }
    return out;
}

const std::string* iniLines::find(const std::string& section, const std::string& key) const {
    auto it = m_mapKeys.find(indexKey(section, key));
    if (it == m_mapKeys.end() || it->second.empty()) return nullptr;
    return &it->second.front()->value;
}

// Removes a key line; when it was its section's anchor, the anchor moves back to the
// block's previous key or its header (comments and blank lines do not count).
void iniLines::eraseLine(lineIter it) {
    auto sec = m_mapSections.find(it->section);
    if (sec != m_mapSections.end() && sec->second.hasAnchor && sec->second.anchor == it) {
        lineIter p = it;
        bool found = false;
        while (p != m_lines.begin()) {
            --p;
            if (p->kind == kindOther) continue;
            found = p->section == it->section;
            break;
        }
        sec->second.hasAnchor = found;
        if (found) sec->second.anchor = p;
    }
    m_lines.erase(it);
}

iniLines::lineIter iniLines::appendSection(const std::string& section) {
    if (!m_lines.empty() && !textTrim(m_lines.back().raw).empty()) m_lines.push_back(parseLine("", m_lines.back().section));
    m_lines.push_back(parseLine("[" + section + "]", section));
    lineIter header = std::prev(m_lines.end());
    m_mapSections[section] = sectionInfo{header, true};
    return header;
}

bool iniLines::set(const std::string& section, const std::string& key, const std::string& rawValue) {
    // The file has no quoting: keep the value as a later read of the text will see it.
    const std::string value = iniStoredValue(rawValue);
    std::vector<lineIter>& found = m_mapKeys[indexKey(section, key)];
    if (!found.empty()) {
        bool changed = false;
        // A key appears once per section.
        while (found.size() > 1) {
            eraseLine(found.back());
            found.pop_back();
            changed = true;
        }
        line& l = *found.front();
        if (l.value != value) {
            bool cr = !l.raw.empty() && l.raw.back() == '\r';
            l.raw = l.raw.substr(0, l.valueAt) + value + (cr ? "\r" : "");
            l.value = value;
            changed = true;
        }
        return changed;
    }
    line added;
    added.kind = kindKey;
    added.section = section;
    added.key = key;
    added.value = value;
    added.raw = key + "=" + value;
    added.valueAt = key.size() + 1;
    auto sec = m_mapSections.find(section);
    lineIter at;
    if (sec != m_mapSections.end() && sec->second.hasAnchor) {
        at = m_lines.insert(std::next(sec->second.anchor), std::move(added));
    } else if (section.empty()) {
        at = m_lines.insert(m_lines.begin(), std::move(added));
    } else {
        appendSection(section);
        at = m_lines.insert(m_lines.end(), std::move(added));
    }
    m_mapSections[section] = sectionInfo{at, true};
    found.push_back(at);
    return true;
}

bool iniLines::erase(const std::string& section, const std::string& key) {
    auto it = m_mapKeys.find(indexKey(section, key));
    if (it == m_mapKeys.end() || it->second.empty()) return false;
    for (lineIter l : it->second) eraseLine(l);
    m_mapKeys.erase(it);
    return true;
}

std::vector<iniEntry> iniLines::sectionEntries(const std::string& section) const {
    std::vector<iniEntry> out;
    for (const line& l : m_lines)
        if (l.kind == kindKey && l.section == section) out.push_back({l.key, l.value});
    return out;
}

std::vector<iniSection> iniLines::sections() const {
    std::vector<iniSection> out;
    for (const line& l : m_lines) {
        if (l.kind == kindSection) {
            out.push_back({l.section, {}});
        } else if (l.kind == kindKey) {
            if (out.empty()) out.push_back({"", {}});
            out.back().entries.push_back({l.key, l.value});
        }
    }
    return out;
}

bool iniNameValid(const std::string& name, bool isSection) {
    if (name.find_first_of("\r\n") != std::string::npos) return false;
    if (isSection) return name.find(']') == std::string::npos && isTrimmed(name);
    return !name.empty() && name.find('=') == std::string::npos && isTrimmed(name) &&
           name[0] != ';' && name[0] != '#' && name[0] != '[';
}

bool iniValueValid(const std::string& value) { return value.find_first_of("\r\n") == std::string::npos; }

std::string iniStoredValue(const std::string& value) { return textTrim(value); }
