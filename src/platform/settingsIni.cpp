#include "platform/settingsIni.h"

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string trim(const std::string& s, size_t from = 0, size_t to = std::string::npos) {
    if (to > s.size()) to = s.size();
    while (from < to && isBlank(s[from])) ++from;
    while (to > from && isBlank(s[to - 1])) --to;
    return s.substr(from, to - from);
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
        l.section = trim(raw, first + 1, close);
        return l;
    }
    size_t eq = raw.find('=', first);
    if (eq == std::string::npos) return l;
    std::string key = trim(raw, first, eq);
    if (key.empty()) return l;
    l.kind = kindKey;
    l.key = key;
    size_t valueAt = eq + 1;
    while (valueAt < raw.size() && (raw[valueAt] == ' ' || raw[valueAt] == '\t')) ++valueAt;
    l.valueAt = valueAt;
    l.value = trim(raw, valueAt);
    return l;
}

void iniLines::parse(const std::string& text) {
    m_vLines.clear();
    std::string section;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        m_vLines.push_back(parseLine(text.substr(pos, end - pos), section));
        section = m_vLines.back().section;
        pos = end + 1;
    }
}

std::string iniLines::text() const {
    std::string out;
    for (const line& l : m_vLines) {
        out += l.raw;
        out += '\n';
    }
    return out;
}

const std::string* iniLines::find(const std::string& section, const std::string& key) const {
    for (const line& l : m_vLines)
        if (l.kind == kindKey && l.key == key && l.section == section) return &l.value;
    return nullptr;
}

// After the last key of the section's first block, else right after its header;
// npos when the section does not exist.
size_t iniLines::insertPoint(const std::string& section) const {
    size_t at = std::string::npos;
    bool inBlock = section.empty();
    if (inBlock) at = 0;
    for (size_t i = 0; i < m_vLines.size(); ++i) {
        const line& l = m_vLines[i];
        if (l.kind == kindSection) {
            if (inBlock) break;
            if (l.section == section) {
                inBlock = true;
                at = i + 1;
            }
        } else if (inBlock && l.kind == kindKey) {
            at = i + 1;
        }
    }
    return at;
}

bool iniLines::set(const std::string& section, const std::string& key, const std::string& value) {
    bool changed = false;
    bool seen = false;
    for (size_t i = 0; i < m_vLines.size();) {
        line& l = m_vLines[i];
        if (l.kind != kindKey || l.key != key || l.section != section) {
            ++i;
            continue;
        }
        if (seen) {  // a key appears once per section
            m_vLines.erase(m_vLines.begin() + static_cast<long>(i));
            changed = true;
            continue;
        }
        seen = true;
        if (l.value != value) {
            bool cr = !l.raw.empty() && l.raw.back() == '\r';
            l.raw = l.raw.substr(0, l.valueAt) + value + (cr ? "\r" : "");
            l.value = value;
            changed = true;
        }
        ++i;
    }
    if (seen) return changed;

    line added;
    added.kind = kindKey;
    added.section = section;
    added.key = key;
    added.value = value;
    added.raw = key + "=" + value;
    added.valueAt = key.size() + 1;
    size_t at = insertPoint(section);
    if (at == std::string::npos) {
        if (!m_vLines.empty() && !trim(m_vLines.back().raw).empty()) m_vLines.push_back(parseLine("", section));
        m_vLines.push_back(parseLine("[" + section + "]", section));
        at = m_vLines.size();
    }
    m_vLines.insert(m_vLines.begin() + static_cast<long>(at), added);
    return true;
}

bool iniLines::erase(const std::string& section, const std::string& key) {
    size_t before = m_vLines.size();
    for (size_t i = 0; i < m_vLines.size();) {
        const line& l = m_vLines[i];
        if (l.kind == kindKey && l.key == key && l.section == section)
            m_vLines.erase(m_vLines.begin() + static_cast<long>(i));
        else
            ++i;
    }
    return m_vLines.size() != before;
}

std::vector<iniEntry> iniLines::sectionEntries(const std::string& section) const {
    std::vector<iniEntry> out;
    for (const line& l : m_vLines)
        if (l.kind == kindKey && l.section == section) out.push_back({l.key, l.value});
    return out;
}

std::vector<iniSection> iniLines::sections() const {
    std::vector<iniSection> out;
    for (const line& l : m_vLines) {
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
    if (isSection) return name.find(']') == std::string::npos && trim(name) == name;
    return !name.empty() && name.find('=') == std::string::npos && trim(name) == name &&
           name[0] != ';' && name[0] != '#' && name[0] != '[';
}

bool iniValueValid(const std::string& value) { return value.find_first_of("\r\n") == std::string::npos; }
