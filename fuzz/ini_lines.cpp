// An ini text from outside, then edits driven by the same bytes. After every step the
// text must read back to what the object itself reports.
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

void check(const iniLines& lines) {
    std::string text = lines.text();
    iniLines again;
    again.parse(text);
    if (again.text() != text) std::abort();
    for (const char* s : kSections)
        for (const char* k : kKeys) {
            const std::string* a = lines.find(s, k);
            const std::string* b = again.find(s, k);
            if (!a != !b || (a && *a != *b)) std::abort();
        }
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
            iniLines copy(lines);
            lines = copy;
        }
        check(lines);
    }
    return 0;
}
