#pragma once
#include <string>

// Runs the installer tool over the ROM file (-e rom -q, -f crc when crcFlag, -m when
// mFlag), waiting at most timeoutMs (-1: for ever) when wait is set, else detached.
// 0 on success, else the error code kept in lastError (logged).
int romRunTool(const std::string& tool, const std::string& rom, bool wait, bool crcFlag, bool mFlag, int timeoutMs);
