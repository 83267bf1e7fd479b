#pragma once
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/settings.h"
#include "platform/settingsIni.h"
#include "platform/writeBehind.h"

class settingsWatcher;

// The settingsBatch of the calling thread, 0 when none.
uint64_t currentSettingsBatch();

// What identifies one version of a file on disk; a change means another writer.
struct fileStamp {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    bool operator==(const fileStamp& o) const;
    bool operator!=(const fileStamp& o) const { return !(*this == o); }
};

// One ini file: its text as last read from disk and this process's unsaved edits,
// which are laid over the disk text on every read and re-applied after a reload.
struct iniCache {
    using edit = iniEdit;
    std::string strFile;  // phone path
    std::string strHost;  // mapped path
    iniLines disk;
    fileStamp stamp;
    bool bLoaded = false;
    bool bReadFailed = false;    // the file exists but could not be read: disk is not its text
    uint64_t nBatchChecked = 0;  // the batch in which the disk was last looked at
    std::vector<edit> vPending;                          // in the order they were made
    entryIndex pendingIndex;        // section and key -> index in vPending

    static size_t editHash(const std::string& section, const std::string& key);
    uint32_t pendingAt(size_t hash, const std::string& section, const std::string& key) const;
    const edit* pendingEdit(const std::string& section, const std::string& key) const;
    // Records an edit, replacing an earlier one of the same key, unless the key already
    // reads so; true when it was recorded.
    bool addEditIfChanged(const std::string& section, std::string key, std::optional<std::string> value);
    void clearEdits();
    std::optional<std::string> value(const std::string& section, const std::string& key) const;
    std::vector<iniEntry> sectionEntries(const std::string& section) const;
};

struct regSection {
    iniCache* pFile = nullptr;
    std::string strSection;
};

// The process's store: every cached file, handle and monitor, behind one mutex.
class settingsStore {
public:
    struct delivery {
        chThreadLocal* pLoop;
        uint64_t id;
    };

    static settingsStore& instance();
    ~settingsStore();

    std::optional<std::string> get(const char* file, const char* section, const char* key);
    int set(const char* file, const char* section, const char* key, const std::optional<std::string>& value,
            bool flushNow);  // -1 failed, 0 unchanged, 1 changed
    regHandle open(const char* file, const char* section);
    std::optional<std::string> get(regHandle h, const char* key);
    int set(regHandle h, const char* key, const std::optional<std::string>& value);
    bool flush(regHandle h);
    // Writes the handle's file on the writer thread and returns at once. The write is
    // finished, and a failure leaves the edits pending as a failed flush does, before the
    // store looks at that file again, before any other flush or write starts, and at
    // finishWrites.
    bool flushBehind(regHandle h);
    void finishWrites();
    bool flushAll();

    bool monitor(const char* file, const char* section, chMsgProcesser* target, msgMethod method);
    void stopMonitor(chMsgProcesser* target);
    void reset();

    // Called by the watcher thread for a file event in a watched directory (wd -1: events
    // were lost, look at every watched file).
    void onDirEvent(int wd, const std::string& name);

private:
    struct monitorEntry {
        uint64_t id;
        regHandle h;
        chMsgProcesser* pTarget;
        msgMethod method;
        chThreadLocal* pLoop;
        std::vector<iniEntry> snapshot;
    };

    // A file's next text and how its write went; the write runs on the writer thread
    // or the caller's.
    struct written {
        iniLines next;
        std::string text;
        bool ok = false;
        std::string why;
        fileStamp stamp;
    };
    static written nextText(const iniCache& cache);
    static void writeText(const std::string& file, const std::string& host, written& result);

    iniCache* cacheLocked(const std::string& file);
    regHandle openLocked(const char* file, const char* section);
    // force: read again whatever the disk says; inBatch: once per settingsBatch suffices.
    void refreshLocked(iniCache& cache, bool force = false, bool inBatch = true);
    int editLocked(iniCache& cache, const std::string& section, std::string key,
                   const std::optional<std::string>& value);
    bool flushLocked(iniCache& cache, std::vector<delivery>& out);
    bool startFlushLocked(iniCache& cache);  // false when the file cannot be flushed now
    bool finishFlushLocked(iniCache& cache, written& result, std::vector<delivery>& out);
    // Ends the write in flight (of this file only, when given); its deliveries wait in
    // m_vSettled for the caller to hand them out after the lock.
    void settleLocked(const iniCache* only = nullptr);
    std::vector<delivery> takeSettledLocked();
    // The lock for one call; once it goes, the call's deliveries (out) and those of a write
    // it settled are handed out, after the lock.
    class call {
    public:
        explicit call(settingsStore& store);
        ~call();
        call(const call&) = delete;
        call& operator=(const call&) = delete;
        std::vector<delivery> out;

    private:
        settingsStore& m_store;
        std::unique_lock<std::mutex> m_lock;
    };
    void checkMonitorsLocked(const iniCache& cache, std::vector<delivery>& out);
    void deliver(const std::vector<delivery>& list);
    void fire(uint64_t id);
    bool watchLocked(const iniCache& cache);
    bool isWatchedLocked(const std::string& hostDir) const;

    std::mutex m_mutex;
    std::map<std::string, std::unique_ptr<iniCache>> m_mapFiles;
    std::map<std::pair<std::string, std::string>, std::unique_ptr<regSection>> m_mapHandles;
    std::vector<monitorEntry> m_vMonitors;
    uint64_t m_nNextMonitor = 1;
    std::map<int, std::string> m_mapWatchDirs;  // watch descriptor -> host directory
    std::unique_ptr<settingsWatcher> m_pWatcher;
    iniCache* m_pBehind = nullptr;  // the file whose write is in flight
    written m_behind;               // the writer thread's until it ends
    std::vector<delivery> m_vSettled;
    writeBehind m_writer;  // last: its thread ends before the rest goes
};
