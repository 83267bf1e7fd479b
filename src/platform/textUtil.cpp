/*
 * Plain functions over std::string that keep no state; only textReplaceAll changes its argument,
 * the others return new values.
 */
#include "platform/textUtil.h"

#include <cstring>

bool textIsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

void textReplaceAll(std::string& text, const std::string& from, const std::string& to) {
    if (from.empty()) return;
    // Continuing after the inserted text makes the loop end even if to contains from: "a" to "aa"
    // turns "aa" into "aaaa".
    for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
}

std::string textTrim(const std::string& text, size_t from, size_t to) {
    if (to > text.size()) to = text.size();
    while (from < to && textIsSpace(text[from])) ++from;
    while (to > from && textIsSpace(text[to - 1])) --to;
    return text.substr(from, to - from);
}

bool textStartsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

std::vector<std::pair<std::string, std::string>> textKeyValueLines(const std::string& text, size_t from) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t start = from;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const size_t eq = text.find('=', start);
        // A missing "=" gives npos, which is never below end. Only the first "=" splits, so
        // "a=b=c" gives "a" and "b=c".
        if (eq < end) out.emplace_back(text.substr(start, eq - start), text.substr(eq + 1, end - eq - 1));
        start = end + 1;
    }
    return out;
}
