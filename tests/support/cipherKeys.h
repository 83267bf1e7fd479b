#pragma once
#include <string>

// The first key text of a fixed sequence ("key00000", "key00001", ...) whose cipher text
// of text passes the phone's plain-file test; "" when none of the first 100,000 does.
std::string misreadKey(const std::string& text);
