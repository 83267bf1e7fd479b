#pragma once
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

// Small text helpers shared by the platform layer and the service.

// Space, \t, \r, \n, \v or \f.
bool textIsSpace(char c);
// Replaces every occurrence of from (non-empty) by to, left to right; a replacement is
// never searched again.
void textReplaceAll(std::string& text, const std::string& from, const std::string& to);
// text[from, to) without white space (space, \t, \r, \n, \v, \f) at either end.
std::string textTrim(const std::string& text, size_t from = 0, size_t to = std::string::npos);
bool textStartsWith(const std::string& text, const char* prefix);
// The "key=value" lines of a small record file, in order, from offset from; lines
// without "=" are passed over. The value is the rest of its line, as written.
std::vector<std::pair<std::string, std::string>> textKeyValueLines(const std::string& text, size_t from = 0);
