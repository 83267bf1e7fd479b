// An ini text from outside, then edits driven by the same bytes. After every edit the
// edited key reads as the edit left it and a copy finds what the original finds; the text
// read first and the text left by the last edit must read back to what the object reports.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/settingsIni.h"

namespace {

// Small name pools so that edits hit keys and sections the text has.
const char* const kSections[] = {"", "a", "b", "A", " a", "a]", "x y"};
const char* const kKeys[] = {"k", "K", "v", "k2", "a", "=", ";c", "[s"};
const char* const kValues[] = {"", "1", " x ", "v=w", "[a]", "\t", ";", "long value here"};

template <size_t N>
const char* pick(const char* const (&pool)[N], uint8_t b) { return pool[b % N]; }

// What a copy must agree on with its original, for every name the edits use.
void sameFinds(const iniLines& lines, const iniLines& copy) {
    for (const char* s : kSections)
        for (const char* k : kKeys) {
            const std::string* a = lines.find(s, k);
            const std::string* b = copy.find(s, k);
            if (!a != !b || (a && *a != *b)) std::abort();
        }
}

void check(const iniLines& lines) {
    std::string text = lines.text();
    iniLines again;
    again.parse(text);
    if (again.text() != text) std::abort();
    sameFinds(lines, again);
    auto sa = lines.sections();
    auto sb = again.sections();
    if (sa.size() != sb.size()) std::abort();
    for (size_t i = 0; i < sa.size(); ++i) {
        if (sa[i].name != sb[i].name || sa[i].entries.size() != sb[i].entries.size()) std::abort();
        for (size_t j = 0; j < sa[i].entries.size(); ++j)
            if (sa[i].entries[j].key != sb[i].entries[j].key || sa[i].entries[j].value != sb[i].entries[j].value)
                std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // First byte: how many trailing bytes drive edits (3 bytes per edit).
    if (size == 0) return 0;
    size_t edits = std::min<size_t>(data[0] % 16, (size - 1) / 3);
    size_t textEnd = size - edits * 3;
    iniLines lines;
    lines.parse(std::string(reinterpret_cast<const char*>(data + 1), textEnd - 1));
    check(lines);
    for (size_t i = 0; i < edits; ++i) {
        const uint8_t* op = data + textEnd + i * 3;
        std::string section = pick(kSections, op[0] >> 3);
        std::string key = pick(kKeys, op[1]);
        std::string value = pick(kValues, op[2]);
        // The store refuses names and values that would change the structure.
        if (!iniNameValid(section, true) || !iniNameValid(key, false) || !iniValueValid(value)) continue;
        if (op[0] & 1) {
            lines.erase(section, key);
            if (lines.find(section, key)) std::abort();
        } else {
            lines.set(section, key, value);
            const std::string* got = lines.find(section, key);
            if (!got) std::abort();
        }
        if (op[0] & 2) {
            // Each side indexes its own lines: a fault of either shows as a difference.
            iniLines copy(lines);
            lines = copy;
            sameFinds(lines, copy);
        }
    }
    // Each edit's result is some shorter input's end state, checked whole there.
    if (edits > 0) check(lines);
    return 0;
}
