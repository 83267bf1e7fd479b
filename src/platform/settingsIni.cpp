/*
 * Holds an ini text as editable lines, so that changing a key rewrites just its own line and the
 * rest comes back as it was read. Lines sit in a vector but are ordered by prev/next indices,
 * which lets an insert or an erase happen anywhere without moving the others. A hash index leads
 * from section and key to the first such line, and duplicates hang off that line in a chain. Each
 * section also has an anchor, the line after which its next new key goes. parse builds all this
 * through reindex, edits keep it in step, and compaction renumbers the lines and builds it again.
 */
#include "platform/settingsIni.h"

#include <algorithm>

#include "platform/textUtil.h"

namespace {

// '\n' is not listed because lines are already split at it; '\r' is, so that an empty line of a
// CRLF file counts as blank.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// textTrim(text) == text, without the copy: every key write asks it.
bool isTrimmed(std::string_view text) {
    return text.empty() || (!textIsSpace(text.front()) && !textIsSpace(text.back()));
}

bool hasText(const std::string& text) {
    for (char c : text)
        if (!textIsSpace(c)) return true;
    return false;
}

// [from, to) of text without white space at either end, as textTrim cuts it.
void trimRange(const std::string& text, size_t& from, size_t& to) {
    while (from < to && textIsSpace(text[from])) ++from;
    while (to > from && textIsSpace(text[to - 1])) --to;
}

}  // namespace

// Classifies one line and gives offsets into it instead of copies. For "port = 80" the name is at
// 0 with length 4, and the value is at 7 with length 2. Comments, blank lines and anything
// malformed keep the default kind and are carried along untouched.
iniLines::layout iniLines::scan(const std::string& raw) {
    layout r;
    size_t first = 0;
    while (first < raw.size() && isBlank(raw[first])) ++first;
    if (first == raw.size() || raw[first] == ';' || raw[first] == '#') return r;
    if (raw[first] == '[') {
        size_t close = raw.find(']', first);
        if (close == std::string::npos) return r;
        // Text after the bracket is ignored, so "[ net ] x" names the section "net".
        size_t from = first + 1;
        trimRange(raw, from, close);
        r.kind = kindSection;
        r.nameAt = from;
        r.nameLen = close - from;
        return r;
    }
    size_t eq = raw.find('=', first);
    if (eq == std::string::npos) return r;
    size_t keyAt = first, keyEnd = eq;
    trimRange(raw, keyAt, keyEnd);
    // A line such as "= 5" has no key and stays an uninterpreted line.
    if (keyAt == keyEnd) return r;
    r.kind = kindKey;
    r.nameAt = keyAt;
    r.nameLen = keyEnd - keyAt;
    // Only spaces and tabs are skipped here, so for an empty value before a '\r' this offset stays
    // in front of the '\r'. setIn cuts the line at valueAt, which is how the spacing after '='
    // survives an edit.
    size_t valueAt = eq + 1;
    while (valueAt < raw.size() && (raw[valueAt] == ' ' || raw[valueAt] == '\t')) ++valueAt;
    r.valueAt = valueAt;
    size_t valueEnd = raw.size();
    trimRange(raw, valueAt, valueEnd);
    r.valueFrom = valueAt;
    r.valueLen = valueEnd - valueAt;
    return r;
}

iniLines::line iniLines::parseLine(const std::string& raw, const std::string& section) {
    const layout y = scan(raw);
    line l;
    l.raw = raw;
    l.kind = y.kind;
    if (y.kind == kindSection) {
        l.section = raw.substr(y.nameAt, y.nameLen);
        return l;
    }
    // A header belongs to the section it opens; any other line belongs to the one passed in.
    l.section = section;
    if (y.kind != kindKey) return l;
    l.key = raw.substr(y.nameAt, y.nameLen);
    l.valueAt = y.valueAt;
    l.value = raw.substr(y.valueFrom, y.valueLen);
    return l;
}

// An id is the section's position in m_vSections. Sections are not removed between parses, so ids
// stay good across edits and compaction, which line indices do not.
iniLines::index iniLines::sectionId(const std::string& name, bool create) {
    auto it = m_mapSectionIds.find(name);
    if (it != m_mapSectionIds.end()) return it->second;
    if (!create) return npos;
    const index id = static_cast<index>(m_vSections.size());
    m_vSections.push_back(sectionInfo{name, npos});
    m_mapSectionIds.emplace(name, id);
    return id;
}

iniLines::index iniLines::firstOf(index section, std::string_view key) const {
    return m_keys.find(keyHash(section, key), [&](index i) {
        // Different keys can share a hash, so each candidate is checked against the key's bytes in
        // its raw line.
        const stored& l = m_vLines[i];
        return l.section == section && l.keyLen == key.size() && l.raw.compare(l.keyAt, l.keyLen, key) == 0;
    });
}

void iniLines::parse(const std::string& text) {
    m_vLines.clear();
    m_nHead = m_nTail = npos;
    m_nDead = 0;
    m_vSections.clear();
    m_mapSectionIds.clear();
    // The nameless section always exists and owns the lines above the first header.
    index section = sectionId("", true);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        // A last line without a newline is still taken, and text() then ends it with one; a final
        // newline adds no empty line.
        if (end == std::string::npos) end = text.size();
        stored l;
        l.raw.assign(text, pos, end - pos);
        const layout y = scan(l.raw);
        l.kind = y.kind;
        if (y.kind == kindSection) section = sectionId(l.raw.substr(y.nameAt, y.nameLen), true);
        l.section = section;
        if (y.kind == kindKey) {
            l.keyAt = static_cast<index>(y.nameAt);
            l.keyLen = static_cast<index>(y.nameLen);
            l.valueAt = static_cast<index>(y.valueAt);
            l.value.assign(l.raw, y.valueFrom, y.valueLen);
        }
        append(std::move(l), m_nTail);
        pos = end + 1;
    }
    reindex();
}

// Keys and section anchors from the lines; a section's first block is the run of lines
// from its first header to the next header.
void iniLines::reindex() {
    for (sectionInfo& s : m_vSections) s.anchor = npos;
    m_keys.clear();
    std::vector<bool> seen(m_vSections.size());
    auto top = m_mapSectionIds.find("");
    // Marked as seen from the start, so that a later "[]" header does not count as the nameless
    // section's first block.
    if (top != m_mapSectionIds.end()) seen[top->second] = true;
    bool inFirstBlock = true;  // the "" section's block runs to the first header
    for (index i = m_nHead; i != npos; i = m_vLines[i].next) {
        stored& l = m_vLines[i];
        sectionInfo& sec = m_vSections[l.section];
        if (l.kind == kindSection) {
            // With [a] x=1 [b] [a] y=2, the second [a] is not a first block: y is indexed, but the
            // anchor of a stays on x=1 and new keys go there.
            inFirstBlock = !seen[l.section];
            seen[l.section] = true;
            if (inFirstBlock) sec.anchor = i;
        }
        if (l.kind != kindKey) continue;
        l.nextSame = npos;
        const std::string_view key(l.raw.data() + l.keyAt, l.keyLen);
        const index first = firstOf(l.section, key);
        if (first == npos) {
            // lastSame is kept up to date only on the first line of a chain; it lets a further
            // duplicate be added without walking the chain.
            l.lastSame = i;
            m_keys.insert(keyHash(l.section, key), i);
        } else {
            m_vLines[m_vLines[first].lastSame].nextSame = i;
            m_vLines[first].lastSame = i;
        }
        // Comments and blank lines do not move the anchor, so a new key lands above those that
        // trail the block.
        if (inFirstBlock) sec.anchor = i;
    }
}

std::string iniLines::text() const {
    // The size is summed first so that the output is allocated once.
    size_t size = 0;
    for (index i = m_nHead; i != npos; i = m_vLines[i].next) size += m_vLines[i].raw.size() + 1;
    std::string out;
    out.reserve(size);
    for (index i = m_nHead; i != npos; i = m_vLines[i].next) {
        out += m_vLines[i].raw;
        out += '\n';
    }
    return out;
}

const std::string* iniLines::find(const std::string& section, const std::string& key) const {
    auto id = m_mapSectionIds.find(section);
    if (id == m_mapSectionIds.end()) return nullptr;
    const index first = firstOf(id->second, key);
    // The first of several duplicates wins. The pointer leads into the line vector, so it holds
    // only until the next edit or parse.
    return first == npos ? nullptr : &m_vLines[first].value;
}

void iniLines::link(index at, index after) {
    stored& l = m_vLines[at];
    l.prev = after;
    // With after as npos the line becomes the new head of the list.
    l.next = after == npos ? m_nHead : m_vLines[after].next;
    if (l.prev != npos)
        m_vLines[l.prev].next = at;
    else
        m_nHead = at;
    if (l.next != npos)
        m_vLines[l.next].prev = at;
    else
        m_nTail = at;
}

iniLines::index iniLines::append(stored&& l, index after) {
    // The new line is last in the vector whatever its place in the file. Growth may move the
    // vector, so references to lines taken before this call must not be used after it.
    m_vLines.push_back(std::move(l));
    const index at = static_cast<index>(m_vLines.size() - 1);
    link(at, after);
    return at;
}

// Unlinks a key line; when it was its section's anchor, the anchor moves back to the
// block's previous key or its header (comments and blank lines do not count).
void iniLines::eraseLine(index at) {
    stored& l = m_vLines[at];
    sectionInfo& sec = m_vSections[l.section];
    if (sec.anchor == at) {
        index p = l.prev;
        while (p != npos && m_vLines[p].kind == kindOther) p = m_vLines[p].prev;
        sec.anchor = p != npos && m_vLines[p].section == l.section ? p : npos;
    }
    if (l.prev != npos)
        m_vLines[l.prev].next = l.next;
    else
        m_nHead = l.next;
    if (l.next != npos)
        m_vLines[l.next].prev = l.prev;
    else
        m_nTail = l.prev;
    // The slot is emptied but stays in the vector, so other indices remain valid. The key index
    // and the duplicate chain are not touched here; callers see to both.
    l = stored{};
    ++m_nDead;
}

// Erased lines are dropped once they are most of the vector, so that a long life of
// edits does not grow it.
void iniLines::compactIfSparse() {
    // Both limits must be met: with 200 slots, 64 erased ones are not enough, 100 are. Compaction
    // changes line indices, so callers do it last and use none afterwards.
    if (m_nDead < 64 || m_nDead < m_vLines.size() / 2) return;
    std::vector<stored> live;
    live.reserve(m_vLines.size() - m_nDead);
    for (index i = m_nHead; i != npos;) {
        const index next = m_vLines[i].next;
        live.push_back(std::move(m_vLines[i]));
        i = next;
    }
    for (size_t i = 0; i < live.size(); ++i) {
        live[i].prev = i == 0 ? npos : static_cast<index>(i - 1);
        live[i].next = i + 1 == live.size() ? npos : static_cast<index>(i + 1);
    }
    m_vLines = std::move(live);
    m_nHead = m_vLines.empty() ? npos : 0;
    m_nTail = m_vLines.empty() ? npos : static_cast<index>(m_vLines.size() - 1);
    m_nDead = 0;
    reindex();
}

iniLines::index iniLines::appendSection(index section) {
    // A blank line separates the new header from text above it, unless the file is empty or
    // already ends in a blank line. It is counted to the section it follows.
    if (m_nTail != npos && hasText(m_vLines[m_nTail].raw)) {
        stored blank;
        blank.section = m_vLines[m_nTail].section;
        append(std::move(blank), m_nTail);
    }
    stored header;
    header.kind = kindSection;
    header.section = section;
    header.raw = "[" + m_vSections[section].name + "]";
    const index at = append(std::move(header), m_nTail);
    m_vSections[section].anchor = at;
    return at;
}

bool iniLines::set(const std::string& section, const std::string& key, const std::string& value) {
    return setIn(sectionId(section, true), key, value);
}

bool iniLines::setIn(index section, const std::string& key, const std::string& rawValue) {
    // The file has no quoting: keep the value as a later read of the text will see it.
    const bool bTrimmed = isTrimmed(rawValue);
    const std::string trimmed = bTrimmed ? std::string() : iniStoredValue(rawValue);
    const std::string& value = bTrimmed ? rawValue : trimmed;
    const index first = firstOf(section, key);
    if (first != npos) {
        // A key appears once per section.
        bool changed = m_vLines[first].nextSame != npos;
        // The first line is the one reads use, so it is kept and the others go. Dropping a
        // duplicate counts as a change even when the value is the same.
        for (index dup = m_vLines[first].nextSame; dup != npos;) {
            const index next = m_vLines[dup].nextSame;
            eraseLine(dup);
            dup = next;
        }
        m_vLines[first].nextSame = npos;
        m_vLines[first].lastSame = first;
        stored& l = m_vLines[first];
        if (l.value != value) {
            // The '\r' is noted before the cut removes it, then put back. With valueAt 7, "port =
            // 80" set to "8080" becomes "port = 8080".
            const bool cr = !l.raw.empty() && l.raw.back() == '\r';
            l.raw.resize(l.valueAt);
            l.raw += value;
            if (cr) l.raw += '\r';
            l.value = value;
            changed = true;
        }
        compactIfSparse();
        return changed;
    }
    stored added;
    added.kind = kindKey;
    added.section = section;
    added.keyLen = static_cast<index>(key.size());
    // The key starts at 0 in a line built here and the value follows the '=': for "port", valueAt
    // is 5.
    added.valueAt = static_cast<index>(key.size() + 1);
    added.raw.reserve(key.size() + 1 + value.size());
    added.raw += key;
    added.raw += '=';
    added.raw += value;
    added.value = value;
    index after = m_vSections[section].anchor;
    if (after == npos && !m_vSections[section].name.empty()) after = appendSection(section);
    const index at = append(std::move(added), after);  // npos: the "" section's first key, at the top
    m_vLines[at].lastSame = at;
    // The new key becomes the anchor, so keys added one after another keep the order they were set
    // in.
    m_vSections[section].anchor = at;
    m_keys.insert(keyHash(section, key), at);
    return true;
}

bool iniLines::erase(const std::string& section, const std::string& key) {
    const index id = sectionId(section, false);
    return id != npos && eraseIn(id, key);
}

bool iniLines::eraseIn(index section, const std::string& key) {
    const index first = firstOf(section, key);
    if (first == npos) return false;
    m_keys.erase(keyHash(section, key), first);
    for (index i = first; i != npos;) {
        // eraseLine clears the slot, so the link to the next duplicate has to be read first.
        const index next = m_vLines[i].nextSame;
        eraseLine(i);
        i = next;
    }
    compactIfSparse();
    return true;
}

// Edits come grouped by section: the section is looked up once per run.
void iniLines::apply(const std::vector<iniEdit>& edits) {
    // At most a line per edit, and a blank line and a header per run of one section.
    size_t runs = 0;
    for (size_t i = 0; i < edits.size(); ++i)
        if (i == 0 || edits[i].section != edits[i - 1].section) ++runs;
    // Sections a, a, b, a make three runs, so four edits reserve room for 4 + 6 more lines.
    m_vLines.reserve(m_vLines.size() + edits.size() + 2 * runs);
    m_keys.reserve(m_keys.size() + edits.size());
    const std::string* name = nullptr;
    index id = npos;
    for (const iniEdit& e : edits) {
        if (!name || e.section != *name) {
            name = &e.section;
            // Looked up without creating, so that removing a key from an unknown section does not
            // add the section; the first edit with a value creates it.
            id = sectionId(e.section, false);
        }
        if (e.value) {
            if (id == npos) id = sectionId(e.section, true);
            setIn(id, e.key, *e.value);
        } else if (id != npos) {
            eraseIn(id, e.key);
        }
    }
}

std::vector<iniEntry> iniLines::sectionEntries(const std::string& section) const {
    std::vector<iniEntry> out;
    auto id = m_mapSectionIds.find(section);
    if (id == m_mapSectionIds.end()) return out;
    for (index i = m_nHead; i != npos; i = m_vLines[i].next) {
        const stored& l = m_vLines[i];
        // Matching by section id over the whole list joins the blocks of a repeated header.
        // Duplicate keys are all listed, in file order.
        if (l.kind == kindKey && l.section == id->second) out.push_back({keyOf(l), l.value});
    }
    return out;
}

std::vector<iniSection> iniLines::sections() const {
    std::vector<iniSection> out;
    for (index i = m_nHead; i != npos; i = m_vLines[i].next) {
        const stored& l = m_vLines[i];
        if (l.kind == kindSection) {
            // Unlike sectionEntries, each header opens its own element, so a repeated section
            // appears more than once, and one without keys appears empty.
            out.push_back({m_vSections[l.section].name, {}});
        } else if (l.kind == kindKey) {
            // Keys above the first header get a nameless element, made only when there is such a
            // key.
            if (out.empty()) out.push_back({"", {}});
            out.back().entries.push_back({keyOf(l), l.value});
        }
    }
    return out;
}

// One pass over the bytes: every key write asks these.
bool iniNameValid(std::string_view name, bool isSection) {
    // A name is valid when scan would read it back unchanged: ']' would end a section name early,
    // and white space at either end would be trimmed. An empty section name passes, an empty key
    // does not.
    if (isSection) {
        for (char c : name)
            if (c == '\r' || c == '\n' || c == ']') return false;
        return isTrimmed(name);
    }
    // These first characters would turn the key line into a comment or a header; further inside
    // the key they do no harm.
    if (name.empty() || name[0] == ';' || name[0] == '#' || name[0] == '[') return false;
    for (char c : name)
        if (c == '\r' || c == '\n' || c == '=') return false;
    return isTrimmed(name);
}

// A line break would split the value into a second line on the next parse. White space at the ends
// is accepted, since setIn trims it.
bool iniValueValid(std::string_view value) {
    for (char c : value)
        if (c == '\r' || c == '\n') return false;
    return true;
}

std::string iniStoredValue(const std::string& value) { return textTrim(value); }
