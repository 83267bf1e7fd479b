/*
 * Serves ini settings from memory: each file is held as the text last read plus a list of unsaved
 * edits, and a flush merges the two and writes them out. Lookups and edits take the mutex through
 * a call object, compare the file's stamp with the disk, then work on the cached copy. A
 * background flush hands one prepared text to the writer thread, and settleLocked must collect its
 * result before that cache is read or changed again. Reloads and finished flushes compare
 * monitored sections with their snapshots, and the resulting notifications leave once the mutex is
 * free.
 */
#include "platform/settingsStore.h"

#include <sys/stat.h>

#include <atomic>
#include <new>

#include "log.h"
#include "platform/files.h"
#include "platform/root.h"
#include "platform/settingsWatch.h"

namespace {

// A failed stat leaves exists false, which refreshLocked loads as an empty text.
fileStamp stampOf(const std::string& host) {
    fileStamp s;
    struct stat st {};
    if (::stat(host.c_str(), &st) != 0) return s;
    s.exists = true;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtime = st.st_mtim;
    return s;
}

// "/x/a.ini" gives "/x", "/a.ini" gives "/" and "a.ini" gives ".", so the result is never empty.
std::string dirOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The null tests come first because a string_view must not be built from a null pointer.
bool validArgs(const char* section, const char* key) {
    return section && key && iniNameValid(section, true) && iniNameValid(key, false);
}

}  // namespace

// Two missing files are equal whatever their other fields hold. Device and inode help to notice a
// file replaced by another of the same size and time.
bool fileStamp::operator==(const fileStamp& o) const {
    if (exists != o.exists) return false;
    return !exists || (dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
                       mtime.tv_nsec == o.mtime.tv_nsec);
}

namespace {

// Starts at 1 because 0 stands for no batch.
std::atomic<uint64_t> g_nNextBatch{1};
thread_local uint64_t t_nBatch = 0;

}  // namespace

uint64_t currentSettingsBatch() { return t_nBatch; }

// Only the outermost batch of a thread owns the number: a nested one finds t_nBatch already set,
// keeps it, and its destructor leaves it alone.
settingsBatch::settingsBatch() : m_bOwner(t_nBatch == 0) {
    if (m_bOwner) t_nBatch = g_nNextBatch++;
}

settingsBatch::~settingsBatch() {
    if (m_bOwner) t_nBatch = 0;
}

size_t iniCache::editHash(const std::string& section, const std::string& key) {
    return entryIndex::combine(entryIndex::hashOf(section), entryIndex::hashOf(key));
}

// The hash only narrows the search; comparing both strings keeps colliding pairs apart.
uint32_t iniCache::pendingAt(size_t hash, const std::string& section, const std::string& key) const {
    return pendingIndex.find(hash,
                             [&](uint32_t i) { return vPending[i].key == key && vPending[i].section == section; });
}

// The pointer leads into vPending, so it holds only until an edit is added or the edits are
// cleared.
const iniCache::edit* iniCache::pendingEdit(const std::string& section, const std::string& key) const {
    const uint32_t at = pendingAt(editHash(section, key), section, key);
    return at == entryIndex::none ? nullptr : &vPending[at];
}

// One look at the pending edits for both the comparison and the edit.
bool iniCache::addEditIfChanged(const std::string& section, std::string key, std::optional<std::string> value) {
    const size_t hash = editHash(section, key);
    const uint32_t at = pendingAt(hash, section, key);
    if (at != entryIndex::none) {
        std::optional<std::string>& pending = vPending[at].value;
        // Two empty optionals compare equal, so deleting a key twice is no change. Setting a key
        // back to its disk value keeps the edit: with "1" on disk, setting "2" and then "1" leaves
        // a pending "1" and returns true both times.
        if (pending == value) return false;
        pending = std::move(value);
        return true;
    }
    const std::string* stored = disk.find(section, key);
    // With a stored value, only an equal new value counts as unchanged; without one, only a
    // deletion does. Setting an absent key to an empty string is therefore recorded.
    if (stored ? value && *value == *stored : !value) return false;
    if (vPending.empty()) vPending.reserve(64);  // an apply edits a file by the dozen
    // The size before the append is the position the new edit will take, so this must run before
    // emplace_back.
    pendingIndex.insert(hash, static_cast<uint32_t>(vPending.size()));
    edit& e = vPending.emplace_back();
    e.section = section;
    e.key = std::move(key);
    e.value = std::move(value);
    return true;
}

// Both go together, since the index holds positions in the vector.
void iniCache::clearEdits() {
    vPending.clear();
    pendingIndex.clear();
}

std::optional<std::string> iniCache::value(const std::string& section, const std::string& key) const {
    // A pending deletion answers with no value here and must not fall through to the value still
    // on disk.
    if (const edit* e = pendingEdit(section, key)) return e->value;
    const std::string* v = disk.find(section, key);
    if (!v) return std::nullopt;
    return *v;
}

// Pending edits are left out, so monitors see a change only once it has been flushed or read from
// disk.
std::vector<iniEntry> iniCache::sectionEntries(const std::string& section) const {
    return disk.sectionEntries(section);
}

settingsStore& settingsStore::instance() {
    static settingsStore store;
    return store;
}

// The watcher calls back into onDirEvent, which uses the mutex and the maps, so it is stopped
// while they still exist.
settingsStore::~settingsStore() {
    if (m_pWatcher) m_pWatcher->stop();
}

// The cache is owned by the map and stays at one address until reset, which lets handles and
// m_pBehind keep plain pointers to it.
iniCache* settingsStore::cacheLocked(const std::string& file) {
    if (file.empty()) return nullptr;
    auto it = m_mapFiles.find(file);
    if (it == m_mapFiles.end()) {
        auto cache = std::make_unique<iniCache>();
        cache->strFile = file;
        cache->strHost = phonePath(file);
        it = m_mapFiles.emplace(file, std::move(cache)).first;
    }
    refreshLocked(*it->second);
    return it->second.get();
}

// Another process replaced or rewrote the file: read it again. Our own unsaved edits
// live apart from the disk text, so they stay laid over the new text.
void settingsStore::refreshLocked(iniCache& cache, bool force, bool inBatch) {
    // A write in flight will replace disk and stamp. Without settling it first, our own write
    // would look like another process's change.
    settleLocked(&cache);
    const uint64_t batch = currentSettingsBatch();
    // Within one batch the disk is looked at once per file, so fifty reads cost one stat. A failed
    // read is not retried in that batch either, except by callers that pass force or clear
    // inBatch.
    if (!force && inBatch && batch != 0 && cache.bLoaded && cache.nBatchChecked == batch) return;
    cache.nBatchChecked = batch;
    // The stamp is taken before the read: if the file changes in between, the older stamp is kept
    // and the next look reads again.
    fileStamp now = stampOf(cache.strHost);
    if (cache.bLoaded && !cache.bReadFailed && now == cache.stamp && !force) return;
    std::string text;
    if (now.exists && !fsReadFile(cache.strFile.c_str(), text)) {
        // Keep what we had and look again next time; a flush must not take this for an empty file.
        ZLOG(LOG_LEVEL_ERROR, "Read %s fail: %s\n", cache.strFile.c_str(), kobTransLastError().c_str());
        // The old text and stamp stay. bReadFailed defeats the stamp comparison above, so a later
        // look retries even if the file has not changed.
        cache.bReadFailed = true;
        cache.bLoaded = true;
        return;
    }
    cache.disk.parse(text);
    cache.stamp = now;
    cache.bLoaded = true;
    cache.bReadFailed = false;
}

int settingsStore::editLocked(iniCache& cache, const std::string& section, std::string key,
                              const std::optional<std::string>& rawValue) {
    std::optional<std::string> value;
    // Reduced to the form the file gives back, so the comparison with the disk text is fair: with
    // "a" stored, setting " a " reports no change.
    if (rawValue) value = iniStoredValue(*rawValue);
    return cache.addEditIfChanged(section, std::move(key), std::move(value)) ? 1 : 0;
}

// Edits are applied to a copy, so a failed write leaves the cache as it was, and the writer thread
// can use the result without touching the cache.
settingsStore::written settingsStore::nextText(const iniCache& cache) {
    written result;
    result.next = cache.disk;
    result.next.apply(cache.vPending);
    result.text = result.next.text();
    return result;
}

// Works only on its arguments, so it can run on the writer thread without the mutex.
void settingsStore::writeText(const std::string& file, const std::string& host, written& result) {
    struct stat st {};
    // Keeps the permissions of an existing file; the mask drops the file type bits, so 0100600
    // becomes 0600.
    unsigned mode = ::stat(host.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    result.ok = fsMakeDirs(dirOf(file).c_str()) && fsWriteFileAtomic(file.c_str(), result.text, mode);
    // The error text is taken at once because finishFlushLocked may log it later on another
    // thread. On success the new stamp keeps the next refresh from reading our own write back.
    if (!result.ok)
        result.why = kobTransLastError();
    else
        result.stamp = stampOf(host);
    // Swapping with a temporary releases the buffer, which clear would not have to do.
    std::string().swap(result.text);
}

bool settingsStore::startFlushLocked(iniCache& cache) {
    // Looks at the disk even inside a batch, since the edits must go on top of the newest text or
    // another process's changes would be overwritten.
    refreshLocked(cache, false, false);
    if (!cache.bReadFailed) return true;
    ZLOG(LOG_LEVEL_ERROR, "Flush %s fail: the file could not be read\n", cache.strFile.c_str());
    return false;
}

bool settingsStore::finishFlushLocked(iniCache& cache, written& result, std::vector<delivery>& out) {
    if (!result.ok) {
        ZLOG(LOG_LEVEL_ERROR, "Flush %s fail: %s\n", cache.strFile.c_str(), result.why.c_str());
        // The edits stay pending, so a later flush tries them again.
        return false;
    }
    // The new text already contains the edits, so they can be cleared. The monitors are checked
    // last because they compare against this text.
    cache.disk = std::move(result.next);
    cache.clearEdits();
    cache.stamp = result.stamp;
    checkMonitorsLocked(cache, out);
    return true;
}

bool settingsStore::flushLocked(iniCache& cache, std::vector<delivery>& out) {
    settleLocked();  // the disk takes the writes in the order they were asked for
    // Tested after settling, because a write in flight keeps its edits listed until it has
    // succeeded.
    if (cache.vPending.empty()) return true;
    if (!startFlushLocked(cache)) return false;
    written result = nextText(cache);
    writeText(cache.strFile, cache.strHost, result);
    return finishFlushLocked(cache, result, out);
}

// Waits with the mutex held, which cannot deadlock on the write itself because the writer's task
// never takes that mutex. m_behind may be touched only after the wait, and the slot is emptied
// before the result is processed.
void settingsStore::settleLocked(const iniCache* only) {
    if (!m_pBehind || (only && only != m_pBehind)) return;
    m_writer.wait();
    iniCache& cache = *m_pBehind;
    m_pBehind = nullptr;
    written result = std::move(m_behind);
    m_behind = written();
    finishFlushLocked(cache, result, m_vSettled);
}

std::vector<settingsStore::delivery> settingsStore::takeSettledLocked() {
    std::vector<delivery> out;
    out.swap(m_vSettled);
    return out;
}

settingsStore::call::call(settingsStore& store) : m_store(store), m_lock(store.m_mutex) {}

settingsStore::call::~call() {
    // Deliveries of a settled write go first, then those of this call. The mutex is released
    // before delivering because fire locks it again and it is not recursive.
    std::vector<delivery> list = m_store.takeSettledLocked();
    list.insert(list.end(), out.begin(), out.end());
    m_lock.unlock();
    m_store.deliver(list);
}

std::optional<std::string> settingsStore::get(const char* file, const char* section, const char* key) {
    if (!file || !validArgs(section, key)) return std::nullopt;
    call c(*this);
    iniCache* cache = cacheLocked(file);
    return cache ? cache->value(section, key) : std::nullopt;
}

int settingsStore::set(const char* file, const char* section, const char* key,
                       const std::optional<std::string>& value, bool flushNow) {
    if (!file || !validArgs(section, key) || (value && !iniValueValid(*value))) return -1;
    call c(*this);
    iniCache* cache = cacheLocked(file);
    if (!cache) return -1;
    int result = editLocked(*cache, section, key, value);
    // Runs even when this edit changed nothing, so earlier pending edits are written too. A
    // failure returns -1 but keeps the edit pending.
    if (flushNow && !flushLocked(*cache, c.out)) result = -1;
    return result;
}

regHandle settingsStore::open(const char* file, const char* section) {
    if (!file || !*file || !section || !iniNameValid(section, true)) return nullptr;
    call c(*this);
    return openLocked(file, section);
}

// The same file and section give the same handle each time, and the section need not exist yet.
// Handles die with reset.
regHandle settingsStore::openLocked(const char* file, const char* section) {
    auto key = std::make_pair(std::string(file), std::string(section));
    auto it = m_mapHandles.find(key);
    if (it != m_mapHandles.end()) return it->second.get();
    iniCache* cache = cacheLocked(file);
    if (!cache) return nullptr;
    auto h = std::make_unique<regSection>();
    h->pFile = cache;
    h->strSection = section;
    return m_mapHandles.emplace(key, std::move(h)).first->second.get();
}

std::optional<std::string> settingsStore::get(regHandle h, const char* key) {
    if (!h || !key || !iniNameValid(key, false)) return std::nullopt;
    call c(*this);
    // A handle bypasses cacheLocked, so the check for a changed file has to be made here.
    refreshLocked(*h->pFile);
    return h->pFile->value(h->strSection, key);
}

int settingsStore::set(regHandle h, const char* key, const std::optional<std::string>& value) {
    if (!h || !key || !iniNameValid(key, false) || (value && !iniValueValid(*value))) return -1;
    call c(*this);
    refreshLocked(*h->pFile);
    return editLocked(*h->pFile, h->strSection, key, value);
}

bool settingsStore::flush(regHandle h) {
    if (!h) return false;
    call c(*this);
    return flushLocked(*h->pFile, c.out);
}

// True means that nothing was pending or that the write was started, not that it succeeded; a
// failure is logged when the write is settled.
bool settingsStore::flushBehind(regHandle h) {
    if (!h) return false;
    call c(*this);
    iniCache& cache = *h->pFile;
    settleLocked(&cache);
    if (cache.vPending.empty()) return true;
    if (!startFlushLocked(cache)) return false;
    // The text is made while the file before is still being written.
    written next = nextText(cache);
    // There is one slot for a write in flight. If file A is still being written when B is flushed,
    // B's text is already made and only its start waits for A.
    settleLocked();
    // Until the write ends, the cache is nobody's to change: every look at this file
    // settles the write first.
    m_pBehind = &cache;
    m_behind = std::move(next);
    m_writer.start([this, file = cache.strFile, host = cache.strHost] {
        try {
            writeText(file, host, m_behind);
        } catch (const std::bad_alloc&) {
            // Turns the exception into an ordinary failed write, so settling it keeps the edits
            // pending.
            m_behind.ok = false;
            m_behind.why = "out of memory";
        }
    });
    return true;
}

void settingsStore::finishWrites() {
    call c(*this);
    settleLocked();
}

bool settingsStore::flushAll() {
    call c(*this);
    bool ok = true;
    // One file's failure does not stop the others from being flushed.
    for (auto& file : m_mapFiles)
        if (!flushLocked(*file.second, c.out)) ok = false;
    return ok;
}

// Monitors.

void settingsStore::checkMonitorsLocked(const iniCache& cache, std::vector<delivery>& out) {
    // Entries are compared in file order, so a reordered section counts as changed. Flushes by
    // this process are reported as well as outside changes.
    for (monitorEntry& m : m_vMonitors) {
        if (m.h->pFile != &cache) continue;
        std::vector<iniEntry> now = cache.sectionEntries(m.h->strSection);
        bool same = now.size() == m.snapshot.size();
        for (size_t i = 0; same && i < now.size(); ++i)
            same = now[i].key == m.snapshot[i].key && now[i].value == m.snapshot[i].value;
        if (same) continue;
        // Replacing the snapshot before reporting keeps the same change from being reported again
        // at the next check.
        m.snapshot = std::move(now);
        out.push_back({m.pLoop, m.id});
    }
}

void settingsStore::deliver(const std::vector<delivery>& list) {
    for (const delivery& d : list) {
        // Only the id travels to the loop, because the monitor's entry may move or be erased
        // before the task runs.
        uint64_t id = d.id;
        msgRunOnLoop(d.pLoop, [this, id] { fire(id); });
    }
}

// Runs on the monitor's own loop. A monitor stopped since the change was seen is skipped.
void settingsStore::fire(uint64_t id) {
    // Target and method are copied under the lock and called after it, so the method may call the
    // store again.
    chMsgProcesser* target = nullptr;
    msgMethod method = nullptr;
    regHandle h = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const monitorEntry& m : m_vMonitors) {
            if (m.id != id) continue;
            target = m.pTarget;
            method = m.method;
            h = m.h;
        }
    }
    if (!target || !method) return;
    msgObject msg(0, 0, reinterpret_cast<LPARAM>(h));
    (target->*method)(msg);
}

bool settingsStore::isWatchedLocked(const std::string& hostDir) const {
    for (const auto& w : m_mapWatchDirs)
        if (w.second == hostDir) return true;
    return false;
}

bool settingsStore::watchLocked(const iniCache& cache) {
    std::string dir = dirOf(cache.strHost);
    if (isWatchedLocked(dir)) return true;
    if (!m_pWatcher) {
        auto watcher = std::make_unique<settingsWatcher>(
            [this](int wd, const std::string& name) { onDirEvent(wd, name); });
        // The watcher is stored only once started, so after a failure the next monitor call tries
        // afresh.
        if (!watcher->start()) return false;
        m_pWatcher = std::move(watcher);
    }
    // The directory has to exist before it can be watched, even if the settings file has yet to be
    // written.
    if (!fsMakeDirs(dirOf(cache.strFile).c_str())) return false;
    int wd = m_pWatcher->addDir(dir);
    if (wd < 0) return false;
    m_mapWatchDirs[wd] = dir;
    return true;
}

bool settingsStore::monitor(const char* file, const char* section, chMsgProcesser* target, msgMethod method) {
    // The method will run on the calling thread's loop, so a thread without one cannot monitor.
    chThreadLocal* loop = msgCurrentLoop();
    if (!target || !method || !loop) return false;
    if (!file || !*file || !section || !iniNameValid(section, true)) return false;
    call c(*this);
    regHandle h = openLocked(file, section);
    if (!h) return false;
    if (!watchLocked(*h->pFile)) {
        ZLOG(LOG_LEVEL_ERROR, "Monitor %s fail: %s\n", h->pFile->strFile.c_str(), kobTransLastError().c_str());
        return false;
    }
    // An already open handle comes back without a look at the disk, so the file is refreshed
    // before the snapshot is taken. The watch is already in place by then, so a later change
    // raises an event.
    refreshLocked(*h->pFile);
    m_vMonitors.push_back({m_nNextMonitor++, h, target, method, loop, h->pFile->sectionEntries(section)});
    return true;
}

void settingsStore::stopMonitor(chMsgProcesser* target) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // After an erase the next entry has moved into position i, so i advances only when nothing was
    // removed.
    for (size_t i = 0; i < m_vMonitors.size();) {
        if (m_vMonitors[i].pTarget == target)
            m_vMonitors.erase(m_vMonitors.begin() + static_cast<long>(i));
        else
            ++i;
    }
}

void settingsStore::onDirEvent(int wd, const std::string& name) {
    call c(*this);
    auto dir = m_mapWatchDirs.find(wd);
    const bool lost = wd < 0;  // events were dropped: every watched file may have changed
    // When events were lost, dir is the end iterator, so the loop below must not dereference it in
    // that case.
    if (!lost && dir == m_mapWatchDirs.end()) return;
    for (auto& file : m_mapFiles) {
        iniCache& cache = *file.second;
        if (lost) {
            if (!isWatchedLocked(dirOf(cache.strHost))) continue;
        } else if (dirOf(cache.strHost) != dir->second || baseOf(cache.strHost) != name) {
            continue;
        }
        // The event itself proves a change: a rewrite of the same size within one
        // timestamp tick leaves the stamp as it was.
        refreshLocked(cache, true);
        // Our own writes raise events too, but finishFlushLocked has already updated the
        // snapshots, so they are not reported twice.
        checkMonitorsLocked(cache, c.out);
    }
}

void settingsStore::reset() {
    std::unique_ptr<settingsWatcher> watcher;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        watcher = std::move(m_pWatcher);
    }
    if (watcher) watcher->stop();  // outside the lock: its thread may be waiting for it
    std::lock_guard<std::mutex> lock(m_mutex);
    // The write in flight points at a cache, so it must end before m_mapFiles is cleared. Its
    // notifications are dropped along with the monitors.
    settleLocked();
    m_vSettled.clear();
    m_vMonitors.clear();
    m_mapWatchDirs.clear();
    m_mapHandles.clear();
    m_mapFiles.clear();
}
