#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/entryIndex.h"
#include "platform/settings.h"

// One change of a key: none as the value deletes it.
struct iniEdit {
    std::string section;
    std::string key;
    std::optional<std::string> value;
};

// An ini text kept line by line, so that an edit touches only the lines it must:
// comments, blank lines and lines we do not understand stay where they were.
// Lookups and edits go through an index of the key lines, so applying many keys to a
// large file costs no scan per key. Lines are linked by index, so a copy is a plain copy.
class iniLines {
public:
    void parse(const std::string& text);
    std::string text() const;

    // nullptr when the section has no such key; the first of duplicates wins.
    const std::string* find(const std::string& section, const std::string& key) const;
    // True when the stored value changed. Later duplicates of the key are removed.
    bool set(const std::string& section, const std::string& key, const std::string& value);
    bool erase(const std::string& section, const std::string& key);
    // set or erase for each edit, in order.
    void apply(const std::vector<iniEdit>& edits);
    // The section's keys in file order (every block of a repeated section).
    std::vector<iniEntry> sectionEntries(const std::string& section) const;
    // Sections as they appear, a repeated header starting a new one; keys before the first
    // header form a section named "" when there are any.
    std::vector<iniSection> sections() const;

    // One line as the store reads it; section is the one the line belongs to (the name
    // of a header line). The configuration readers read downloaded files line by line.
    enum lineKind { kindOther, kindSection, kindKey };
    struct line {
        lineKind kind = kindOther;
        std::string raw;      // the line as read, without its '\n'
        std::string section;  // section the line belongs to (name of a header line)
        std::string key;
        std::string value;
        size_t valueAt = 0;   // offset of the value in raw, for rewriting in place
    };
    static line parseLine(const std::string& raw, const std::string& section);

private:
    using index = uint32_t;
    static constexpr index npos = UINT32_MAX;
    // Where a line's parts lie in its text.
    struct layout {
        lineKind kind = kindOther;
        size_t nameAt = 0, nameLen = 0;  // the key, or a header's name
        size_t valueAt = 0;               // where a new value is written
        size_t valueFrom = 0, valueLen = 0;  // the value without its blanks
    };
    static layout scan(const std::string& raw);
    // A line of the text; an erased one stays unlinked in the vector until compacted.
    struct stored {
        lineKind kind = kindOther;
        index section = 0;
        index prev = npos, next = npos;
        index nextSame = npos;  // the key's next occurrence in file order
        index lastSame = npos;  // in its first occurrence: the last one
        index keyAt = 0, keyLen = 0;  // the key is raw[keyAt, keyAt + keyLen)
        index valueAt = 0;
        std::string raw;
        std::string value;
    };
    // Where a new key of a section goes: after the last key of its first block, else
    // right after its header ("" section: at the top when it has no key yet).
    struct sectionInfo {
        std::string name;
        index anchor = npos;
    };

    index sectionId(const std::string& name, bool create);
    static size_t keyHash(index section, std::string_view key) {
        return entryIndex::combine(section, entryIndex::hashOf(key));
    }
    // The key's first line, else npos.
    index firstOf(index section, std::string_view key) const;
    bool setIn(index section, const std::string& key, const std::string& value);
    bool eraseIn(index section, const std::string& key);
    void reindex();
    void link(index at, index after);  // after npos: at the top
    void eraseLine(index at);
    index append(stored&& l, index after);
    index appendSection(index section);
    void compactIfSparse();
    std::string keyOf(const stored& l) const { return l.raw.substr(l.keyAt, l.keyLen); }

    std::vector<stored> m_vLines;
    index m_nHead = npos, m_nTail = npos;
    size_t m_nDead = 0;
    std::vector<sectionInfo> m_vSections;
    std::unordered_map<std::string, index> m_mapSectionIds;
    entryIndex m_keys;  // the first line of each key of each section
};

// A key, section or value that would change the file's structure when written.
bool iniNameValid(std::string_view name, bool isSection);
bool iniValueValid(std::string_view value);
// A value as the file gives it back once written: blanks around it do not survive.
std::string iniStoredValue(const std::string& value);
