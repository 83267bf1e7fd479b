/*
 * Answers the free settings functions by passing them to the one settingsStore and turning its
 * optional strings and integer results into the defaults and bools callers expect. Profile and
 * registry calls by file name read alike and differ in the last argument they give the store's
 * set. Handle calls reach the same store with the section already resolved by registryOpen.
 * iniFile stands apart: it parses a whole file or text into its own copy of the sections, so later
 * edits in the store do not show in it until it is loaded again.
 */
#include "platform/settings.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/files.h"
#include "platform/settingsStore.h"

namespace {

settingsStore& store() { return settingsStore::instance(); }

// Decimal with an optional sign; a value that is not a number gives the default.
int toInt(const std::optional<std::string>& text, int def) {
    if (!text) return def;
    const char* s = text->c_str();
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(s, &end, 10);
    // No digits were read, as with "abc" or an empty value. Text after the digits is ignored, so
    // "12px" gives 12.
    if (end == s) return def;
    // strtoll itself stops at the long long limits, so these two clamps cover digit strings of any
    // length: "3000000000" gives INT_MAX.
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

std::string orDefault(const std::optional<std::string>& text, const char* def) {
    return text ? *text : std::string(def ? def : "");
}

}  // namespace

int kobGetProfileInt(const char* file, const char* section, const char* key, int def) {
    return toInt(store().get(file, section, key), def);
}

int kobGetProfileString(const char* file, const char* section, const char* key, char* out, int size,
                        const char* def) {
    if (!out || size <= 0) return 0;
    std::string value = kobGetProfileString(file, section, key, def);
    // One byte is kept for the terminator: with size 4, "hello" is cut to "hel" and 3 is returned,
    // not the full length.
    size_t n = std::min(value.size(), static_cast<size_t>(size - 1));
    std::memcpy(out, value.data(), n);
    out[n] = '\0';
    return static_cast<int>(n);
}

std::string kobGetProfileString(const char* file, const char* section, const char* key, const char* def) {
    return orDefault(store().get(file, section, key), def);
}

bool kobSetProfileInt(const char* file, const char* section, const char* key, int value) {
    // Only a negative result is a failure; 0, for a value that was already there, still succeeds
    // here, unlike in registrySetString.
    return store().set(file, section, key, std::to_string(value), true) >= 0;
}

bool kobSetProfileString(const char* file, const char* section, const char* key, const char* value) {
    if (!value) return false;
    return store().set(file, section, key, std::string(value), true) >= 0;
}

int kobGetRegistryInt(const char* file, const char* section, const char* key, int def) {
    return toInt(store().get(file, section, key), def);
}

bool kobSetRegistryString(const char* file, const char* section, const char* key, const char* value) {
    if (!value) return false;
    return store().set(file, section, key, std::string(value), false) >= 0;
}

std::string KOB_SubClass::kobGetRegistryString(const char* file, const char* section, const char* key,
                                               const char* def) {
    return orDefault(store().get(file, section, key), def);
}

regHandle registryOpen(const char* file, const char* section) { return store().open(file, section); }

int registryGetInt(regHandle h, const char* key, int def) { return toInt(store().get(h, key), def); }

std::string KOB_SubClass::registryGetString(regHandle h, const char* key, const char* def) {
    return orDefault(store().get(h, key), def);
}

bool registrySetString(regHandle h, const char* key, const char* value) {
    if (!value) return false;
    // Strictly positive means changed, so false covers an unchanged value as well as a failed set.
    return store().set(h, key, std::string(value)) > 0;
}

// An absent value, as opposed to an empty one, asks the store to remove the key.
bool registryDeleteKey(regHandle h, const char* key) { return store().set(h, key, std::nullopt) > 0; }

bool registryFlush(regHandle h) { return store().flush(h); }

bool kobRegFlushAllFile() { return store().flushAll(); }

bool registryFlushBehind(regHandle h) { return store().flushBehind(h); }

void registryFinishWrites() { store().finishWrites(); }

std::string registryFile(regHandle h) { return h ? h->pFile->strFile : std::string(); }

std::string registrySection(regHandle h) { return h ? h->strSection : std::string(); }

bool iniFile::Load(const char* path) {
    // Cleared before anything can fail, so that a false return never leaves the sections of an
    // earlier load.
    m_vSections.clear();
    if (!path) return false;
    registryFinishWrites();  // the file on disk as this process last wrote it
    try {
        std::string text;
        if (!fsReadFile(path, text)) return false;
        return LoadFromText(text);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool iniFile::LoadFromText(const std::string& text) {
    m_vSections.clear();
    try {
        iniLines lines;
        lines.parse(text);
        m_vSections = lines.sections();
    } catch (const std::bad_alloc&) {  // a downloaded file too big for this phone's memory
        m_vSections.clear();
        return false;
    }
    // Lines that are neither a header nor a key are no error; they are left out of the sections.
    return true;
}

std::string iniFile::GetTextValue(const char* section, const char* key, const char* def) const {
    if (section && key) {
        // A repeated header gives one element per block, so the search goes on past a block
        // without the key and the first match in file order wins. Names must match exactly, case
        // included.
        for (const iniSection& s : m_vSections) {
            if (s.name != section) continue;
            for (const iniEntry& e : s.entries)
                if (e.key == key) return e.value;
        }
    }
    return def ? def : "";
}

bool chRegistryMonitor::MonitorSection(const char* file, const char* section, chMsgProcesser* target,
                                       msgMethod method) {
    return store().monitor(file, section, target, method);
}

void chRegistryMonitor::StopMonitor(chMsgProcesser* target) { store().stopMonitor(target); }
