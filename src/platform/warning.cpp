/*
 * Formats a warning into a fixed buffer, cutting it at 511 characters, and logs it with the line
 * and the file's name without its directories.
 */
#include "platform/warning.h"

#include "log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

void kobWarningMessageAt(const char* file, int line, const char* format, ...) {
    char text[512] = "";
    if (format) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof(text), format, args);
        va_end(args);
    }
    const char* base = file ? std::strrchr(file, '/') : nullptr;
    ZLOG(LOG_LEVEL_WARNING, "%s:%d %s\n", base ? base + 1 : (file ? file : "?"), line, text);
}
