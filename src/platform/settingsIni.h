#pragma once
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/settings.h"

// An ini text kept line by line, so that an edit touches only the lines it must:
// comments, blank lines and lines we do not understand stay where they were.
// Lookups and edits go through an index of the key lines, so applying many keys to a
// large file costs no scan per key.
class iniLines {
public:
    iniLines() = default;
    iniLines(const iniLines& other) : m_lines(other.m_lines) { reindex(); }
    iniLines& operator=(const iniLines& other);
    iniLines(iniLines&& other) = default;
    iniLines& operator=(iniLines&& other) = default;

    void parse(const std::string& text);
    std::string text() const;

    // nullptr when the section has no such key; the first of duplicates wins.
    const std::string* find(const std::string& section, const std::string& key) const;
    // True when the stored value changed. Later duplicates of the key are removed.
    bool set(const std::string& section, const std::string& key, const std::string& value);
    bool erase(const std::string& section, const std::string& key);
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
    using lineIter = std::list<line>::iterator;
    // Where a new key of a section goes: after the last key of its first block, else
    // right after its header ("" section: at the top when it has no key yet).
    struct sectionInfo {
        lineIter anchor;
        bool hasAnchor = false;
    };
    static std::string indexKey(const std::string& section, const std::string& key);
    void reindex();
    void indexLine(lineIter it, bool inFirstBlock);
    void eraseLine(lineIter it);
    lineIter appendSection(const std::string& section);

    std::list<line> m_lines;
    std::unordered_map<std::string, std::vector<lineIter>> m_mapKeys;  // occurrences in file order
    std::unordered_map<std::string, sectionInfo> m_mapSections;
};

// A key, section or value that would change the file's structure when written.
bool iniNameValid(const std::string& name, bool isSection);
bool iniValueValid(const std::string& value);
// A value as the file gives it back once written: blanks around it do not survive.
std::string iniStoredValue(const std::string& value);
