#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/uniqueFd.h"

// File access for the service. Paths are phone paths; the platform maps them under the
// phone root. Nothing outside the platform layer opens files by itself. Whatever creates,
// replaces or removes a file resolves its path beneath the root and never through a link
// (platform/pathBeneath.h): a link planted in a target folder cannot send a write elsewhere.

bool pathFileExist(const char* path);
bool pathIsDir(const char* path);
std::string pathAppend(const std::string& dir, const std::string& element);  // adds "/" and element

// A stdio file that closes itself.
class chFileStdio {
public:
    chFileStdio() = default;
    chFileStdio(const char* path, const char* mode) { Open(path, mode); }
    ~chFileStdio() { Close(); }
    chFileStdio(const chFileStdio&) = delete;
    chFileStdio& operator=(const chFileStdio&) = delete;

    bool Open(const char* path, const char* mode);
    bool IsFileOpened() const { return m_pFile != nullptr; }
    size_t Read(void* buffer, size_t size, size_t count);
    size_t Write(const void* buffer, size_t size, size_t count);
    bool Flush();
    bool Close();
    FILE* Handle() const { return m_pFile; }

private:
    FILE* m_pFile = nullptr;
};

struct fsStatInfo {
    bool isDir = false;
    bool isLink = false;
    bool isRegular = false;
    int64_t size = 0;
    int64_t mtime = 0;
    unsigned mode = 0;
};
bool fsStat(const char* path, fsStatInfo& out, bool followLinks = true);
bool fsListDir(const char* path, std::vector<std::string>& names);  // without "." and ".."
bool fsMakeDir(const char* path, unsigned mode = 0777);
// Every missing directory of path, the last one included.
bool fsMakeDirs(const char* path, unsigned mode = 0755);
bool fsRemoveFile(const char* path);
// The same, and the removal survives a power cut (the directory is synced).
bool fsRemoveFileDurably(const char* path);
bool fsRemoveDir(const char* path);
bool fsRename(const char* from, const char* to);
bool fsChmod(const char* path, unsigned mode);
// Free bytes of the file system that holds dir, and its type (statfs f_type).
bool fsFreeSpace(const char* dir, int64_t& freeBytes, unsigned long& fsType);
bool fsReadFile(const char* path, std::string& out, size_t maxBytes = SIZE_MAX);
// The first white-space-delimited word of a file (at most 255 characters); empty when the
// file does not open or holds none.
std::string fsReadFirstWord(const char* path);
// Temporary file beside the target, fsync, rename: the target is whole or unchanged.
bool fsWriteFileAtomic(const char* path, const std::string& data, unsigned mode = 0644);
// The same for a copy of source: false (target unchanged, no temporary file left) when
// the source cannot be read or the copy does not reach the disk whole. The one file copier
// of the service; failure, when given, tells the caller's log which side failed.
enum class fsCopyFailure { none, sourceOpen, targetOpen, transfer };
bool fsCopyFileAtomic(const char* source, const char* target, unsigned mode = 0644,
                      fsCopyFailure* failure = nullptr);
// The same for a source that is not needed afterwards (a download): renamed into place,
// synced, where both share a file system, else copied and removed. The target is whole
// or unchanged; a source that could not be moved stays.
bool fsMoveFileAtomic(const char* source, const char* target, unsigned mode = 0644,
                      fsCopyFailure* failure = nullptr);
// A replacement of a file written in pieces: a temporary beside the target, which Commit
// syncs and renames over the target (then syncs the directory). A replacement that is not
// committed is removed, and errno stays what the failure set.
class fsReplacement {
public:
    explicit fsReplacement(const char* path, unsigned mode = 0644);
    ~fsReplacement();
    fsReplacement(const fsReplacement&) = delete;
    fsReplacement& operator=(const fsReplacement&) = delete;

    bool IsOpened() const { return m_fd.valid(); }
    int Fd() const { return m_fd.get(); }  // for writers that take a descriptor
    bool Write(const void* data, size_t size);
    // Cuts the temporary back to size bytes; the next write goes there.
    bool CutTo(int64_t size);
    // Puts what was written so far on disk; the temporary stays open for Commit.
    bool Sync();
    bool Commit();
    // The same without syncing: for files under "/tmp" that the run reads at once and a
    // power cut takes away on the phone anyway. Readers still see the old file or the new.
    bool CommitUnsynced();
    // The same, unless the target exists: then the target stays, so that two processes
    // creating it at once agree on one content. True when the target exists afterwards.
    bool CommitIfAbsent();

private:
    bool syncAndClose();
    bool closeUnsynced();
    bool renameOver();
    void removeTemp();

    std::string m_strTarget;  // host paths, for the recorder
    std::string m_strTemp;
    uniqueFd m_fdDir;         // the target's directory, opened beneath the root
    std::string m_strLeaf;    // names in it
    std::string m_strTempLeaf;
    uniqueFd m_fd;
    bool m_bCommitted = false;
};

// The text of a symbolic link; false when path is no link.
bool fsReadLink(const char* path, std::string& out);
bool fsMakeSymlink(const char* linkText, const char* path);
// Removes, below dir, the temporaries that an atomic write left when it was cut off
// (a kill or power cut between creating and renaming); the number removed.
int fsRemoveStaleTemporaries(const char* dir);
void fsSync();
// Opens a file by phone path as a descriptor (close-on-exec added); invalid on failure.
// An open for writing is recorded like every change.
uniqueFd fsOpenFd(const char* path, int flags, unsigned mode = 0);
// An exclusive lock on a file (made when missing), taken without waiting; invalid when
// another holder has it. Programs started while it is open inherit it and hold the lock
// for as long as they run, also past the end of this process.
uniqueFd fsTryLock(const char* path);
// Writes all of data at offset of fd (a file or a device from fsOpenFd). On a descriptor
// opened with O_SYNC each write is on disk when it returns.
bool fsWriteAt(int fd, int64_t offset, const void* data, size_t size);
// Flushes a file, or a directory's entries, to disk.
bool fsSyncFd(int fd);
bool fsSyncPath(const char* path);
// Makes a file's entry (its creation or rename) durable: syncs the directory that holds it.
bool fsSyncParent(const char* path);
// Starts writing a range of a file to disk without waiting, so that a later fsync of a
// file written in a stream finds little left to do.
void fsStartWriteback(int fd, int64_t offset, int64_t length);

// Writes pieces to a file, or syncs one, on a thread of its own, so that the caller can go
// on (verify the same bytes) while the kernel takes them. One job at a time. While a
// recorder listens each job runs at once in the caller's thread: the record keeps one order.
class fsWriteBehind {
public:
    fsWriteBehind();
    ~fsWriteBehind();  // waits for the piece in hand
    fsWriteBehind(const fsWriteBehind&) = delete;
    fsWriteBehind& operator=(const fsWriteBehind&) = delete;

    // Starts writing all of data at fd's position, then, when length > 0, the disk write of
    // that range as fsStartWriteback does. data stays as it is until wait returns.
    void start(int fd, const void* data, size_t size, int64_t writebackFrom = 0, int64_t writebackLength = 0);
    // Starts putting what fd holds on disk, as fsSyncFd does.
    void startSync(int fd);
    // Waits for the job started last: true when it did all it had to (or there was none),
    // else false with errno as the failure left it.
    bool wait();
    // Whether the job started last is still running.
    bool busy();

private:
    void hand(int fd, const void* data, size_t size, int64_t writebackFrom, int64_t writebackLength, bool sync);

    struct state;
    std::unique_ptr<state> m_pState;
};

// What a write path does to the disk, one change at a time, for tests that replay power
// cuts. Paths are host paths. Nothing is recorded, nor copied, while no recorder is set.
struct fsOp {
    enum kind { Create, Write, Sync, SyncDir, Close, Rename, Link, Unlink, MakeDir };
    kind op = Create;
    int fd = -1;               // Create, Write, Sync, Close
    std::string path;          // Create, SyncDir, Unlink, MakeDir; Rename's source
    std::string target;        // Rename, Link
    std::string data;          // Write
    int64_t offset = -1;       // Write: where (a pwrite), -1 at the descriptor's position
    bool truncate = false;     // Create of a file that may exist: its old data goes
    bool append = false;       // Create: writes go to the end
};
class fsRecorder {
public:
    virtual ~fsRecorder() = default;
    virtual void record(const fsOp& op) = 0;
};
// nullptr stops recording.
void fsSetRecorder(fsRecorder* recorder);
// For a root whose files need not outlive the process (the fuzz harnesses'): no fsync,
// directory sync, write-back, O_SYNC or file system sync reaches the kernel, and none is
// recorded. Writes, renames and removals stay as they are.
void fsSetSyncSkipped(bool skip);

std::string kobTransLastError();
// Hex text to bytes; returns the number of bytes written, -1 on a bad digit.
int kobText2Bin(const char* hex, unsigned char* out, int outSize);

// One console key without waiting, -1 when none (the console stays in its normal mode
// when standard input is not a terminal).
class chStdInput {
public:
    chStdInput();
    ~chStdInput();
    int getch();

private:
    bool m_bTerminal = false;
    bool m_bRaw = false;
};
