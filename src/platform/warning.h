#pragma once

// The platform's warning report: a text with the source position that reported it, to
// the log at warning level. It only reports; the caller goes on.
void kobWarningMessageAt(const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

#define kobWarningMessage(...) kobWarningMessageAt(__FILE__, __LINE__, __VA_ARGS__)
