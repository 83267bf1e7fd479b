#pragma once
#include <string>
#include <vector>

#include "platform/msgbus.h"

// The phone's ini settings store. Files are named by phone path ("/config/system/system.ini").
// A read sees every earlier write of this process and, once the file changed on disk,
// the writes of other processes. Profile writes reach the disk at once; registry writes
// stay in memory until registryFlush / kobRegFlushAllFile. Every flush is atomic
// (temporary file, fsync, rename): a failed flush leaves the previous file whole.
// Lines the store does not understand are kept as they were.

int kobGetProfileInt(const char* file, const char* section, const char* key, int def);
// Copies into out (always terminated when size > 0); returns the length copied.
int kobGetProfileString(const char* file, const char* section, const char* key, char* out, int size,
                        const char* def);
std::string kobGetProfileString(const char* file, const char* section, const char* key, const char* def);
bool kobSetProfileInt(const char* file, const char* section, const char* key, int value);
bool kobSetProfileString(const char* file, const char* section, const char* key, const char* value);

int kobGetRegistryInt(const char* file, const char* section, const char* key, int def);
bool kobSetRegistryString(const char* file, const char* section, const char* key, const char* value);
namespace KOB_SubClass {
std::string kobGetRegistryString(const char* file, const char* section, const char* key, const char* def);
}

// A handle names one section of one file; it stays valid for the life of the process.
struct regSection;
using regHandle = regSection*;

regHandle registryOpen(const char* file, const char* section);  // nullptr on failure
int registryGetInt(regHandle h, const char* key, int def);
namespace KOB_SubClass {
std::string registryGetString(regHandle h, const char* key, const char* def);
}
bool registrySetString(regHandle h, const char* key, const char* value);  // true when the value changed
bool registryDeleteKey(regHandle h, const char* key);                     // true when a key was removed
bool registryFlush(regHandle h);   // writes the handle's file when it has unsaved changes
bool kobRegFlushAllFile();         // writes every file with unsaved changes; false when one failed
// Starts the write of the handle's file and returns, so that the caller's next work runs
// beside it; false when the file cannot be written now. The write is finished before this
// process reads or writes that file again through the store, before any other flush, and
// at registryFinishWrites; a failed one leaves the edits unsaved, as a failed flush does.
bool registryFlushBehind(regHandle h);
void registryFinishWrites();  // for readers of the files on disk
std::string registryFile(regHandle h);
std::string registrySection(regHandle h);

// While one lives on this thread, the store looks at each file on disk once: reads see a
// file as it was at its first use in the batch plus this thread's own writes. Flushes
// still merge what other processes wrote meanwhile. For applying many keys at once.
class settingsBatch {
public:
    settingsBatch();
    ~settingsBatch();
    settingsBatch(const settingsBatch&) = delete;
    settingsBatch& operator=(const settingsBatch&) = delete;

private:
    bool m_bOwner;
};

// Sections and keys of an ini file in file order, for readers that walk a whole file.
struct iniEntry {
    std::string key;
    std::string value;
};
struct iniSection {
    std::string name;
    std::vector<iniEntry> entries;
};
class iniFile {
public:
    bool Load(const char* path);                       // phone path
    bool LoadFromText(const std::string& text);
    const std::vector<iniSection>& Sections() const { return m_vSections; }
    // iniDocument::GetTextValue: value of a key in a section, else def.
    std::string GetTextValue(const char* section, const char* key, const char* def) const;

private:
    std::vector<iniSection> m_vSections;
};

// Runs target->*method on the calling thread (its message loop) whenever the section
// changes, by this process or another; the message's lParam is the section's handle.
// Changes of this process count once flushed. StopMonitor before the target or its
// loop goes away; a change already queued for a stopped target is dropped.
class chRegistryMonitor {
public:
    static bool MonitorSection(const char* file, const char* section, chMsgProcesser* target, msgMethod method);
    static void StopMonitor(chMsgProcesser* target);
};
