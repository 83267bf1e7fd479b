#pragma once

#include <string>

// Process-wide logger. Records go to the system log socket and/or the console.
// The bottom layer: it includes nothing of the project, and the platform logs through it.
enum { LOG_MOD_ANY = 0, LOG_MOD_MEM = 1, LOG_MOD_ZAPR = 2 };
enum { LOG_MODE_SYSLOG = 1, LOG_MODE_CONSOLE = 2, LOG_MODE_TIME = 4 };
// Record levels; the numbers are the system log's own and stay as they are.
enum logLevel {
    LOG_LEVEL_CRITICAL = 2,
    LOG_LEVEL_ERROR = 3,
    LOG_LEVEL_WARNING = 4,
    LOG_LEVEL_NOTICE = 5,
    LOG_LEVEL_INFO = 6,
    LOG_LEVEL_DEBUG = 7,
};

int slogOpen(const char* ident, int modeBits);
int slogAssignLevel(int module, int level);
int slogAssignLevelByName(const char* name, int level);
void slogPrint(int module, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Where the system log socket is. The log knows no phone root: the platform layer, which
// owns it, installs this when the process starts (src/platform/root.cpp). Without it no
// socket is opened and records reach the console only.
using slogSocketPathFn = std::string (*)();
void slogSetSocketPath(slogSocketPathFn path);

// Current pass level of a module (-1 for an unknown module); for tests and status output.
int slogLevel(int module);

// The service's own messages.
#define ZLOG(level, ...) slogPrint(LOG_MOD_ZAPR, (level), __VA_ARGS__)
