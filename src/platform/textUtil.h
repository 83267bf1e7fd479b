#pragma once
#include <cstddef>
#include <string>

// Small text helpers shared by the platform layer and the service.

// Space, \t, \r, \n, \v or \f.
bool textIsSpace(char c);
// Replaces every occurrence of from (non-empty) by to, left to right; a replacement is
// never searched again.
void textReplaceAll(std::string& text, const std::string& from, const std::string& to);
// text[from, to) without white space (space, \t, \r, \n, \v, \f) at either end.
std::string textTrim(const std::string& text, size_t from = 0, size_t to = std::string::npos);
bool textStartsWith(const std::string& text, const char* prefix);
