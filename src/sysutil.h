#pragma once
#include <cstdint>
#include <list>
#include <string>

#include "platform/textUtil.h"

// Device and system utilities shared by the whole service. Every path is a phone path.

// The first word of "/proc/hwversion" ("" when unreadable); the drivers are not asked.
std::string sysHardwareVersionWord();
std::string sysGetHardwareVersion();
void sysGetDeviceName(char* buffer, int size);   // buffer of at least 48 bytes
std::string sysGetDeviceName();
int sysEnLockEnabled();
int sysDecryptPassword(std::string& text);        // 1 when decrypted
int sysEncryptPassword(std::string& text);        // 1 when encrypted
int sysKillProcesses(const char* const* names, int count, int keep);
int sysRebootPhone();                             // does not come back when the reboot works
int64_t sysGetFileSize(const char* path);
int64_t sysGetDirSize(const char* path);
int64_t sysGetFreeSpace(const char* filePath);
int sysMakeDirs(const char* path);
int sysClearDir(const char* dir);
int sysListFiles(const char* dir, std::list<std::string>& files, bool fullPath);
int sysCopyFile(const char* source, const char* target);
// How long a notice to another application (the GUI's upgrade notices, the firmware
// permission) waits for its answer, in ms: setting "PeerReplyTimeout" (seconds, default 60)
// of [AutoProvision]. A peer that lets it pass counts as absent.
int sysPeerReplyWaitMs();

// Checked settings access: a missing name logs "Null pointer\n" and gives the default.
struct regSection;
using regHandle = regSection*;
std::string sysGetRegString(const char* file, const char* section, const char* key, const char* def);
bool sysSetRegString(const char* file, const char* section, const char* key, const char* value);
std::string sysSwapRegString(const char* file, const char* section, const char* key, const char* value);
regHandle sysRegOpen(const char* file, const char* section);
int sysRegGetInt(regHandle h, const char* key, int def);
std::string sysRegGetString(regHandle h, const char* key, const char* def);
bool sysRegSetString(regHandle h, const char* key, const char* value);
bool sysRegFlush(regHandle h);
