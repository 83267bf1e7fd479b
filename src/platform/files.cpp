/*
 * Works on files by phone path: a path is mapped beneath the phone root, and renames and removals
 * go through a descriptor of the parent directory plus the leaf name. Durable replacement follows
 * one route: a temporary beside the target is written, synced and closed, renamed over the target,
 * and then the directory is synced. The atomic write, the copy and the copying branch of the move
 * build on it. Two process-wide settings reach into these calls: a recorder that is told of
 * operations, and a switch that makes syncs succeed without doing them.
 */
#include "platform/files.h"


#include "platform/pathBeneath.h"
#include "platform/root.h"
#include "platform/uniqueFd.h"
#include "platform/writeBehind.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <random>
#include <sys/file.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <termios.h>
#include <unistd.h>

namespace {

// A null path is mapped like an empty one; callers that must fail on null test for it before they
// come here.
std::string mapped(const char* path) { return phonePath(path ? path : ""); }

// Not owned. The release store and acquire loads let a thread that sees the pointer also see the
// finished recorder. Nothing holds the recorder during a call, so it must outlive the calls that
// may still be using it.
std::atomic<fsRecorder*> g_pRecorder{nullptr};
// Relaxed order is enough, because the flag publishes no other data.
std::atomic<bool> g_bSyncSkipped{false};

bool syncSkipped() { return g_bSyncSkipped.load(std::memory_order_relaxed); }

// make builds the record only when a recorder listens.
template <class Make>
void note(Make make) {
    if (fsRecorder* recorder = g_pRecorder.load(std::memory_order_acquire)) recorder->record(make());
}

// Operations known by path alone carry fd -1. Write, Sync and Close records carry no path, so a
// recorder ties them to a file through the Create record with the same fd.
fsOp opOn(fsOp::kind kind, int fd, std::string path = std::string()) {
    fsOp op;
    op.op = kind;
    op.fd = fd;
    op.path = std::move(path);
    return op;
}

fsOp renameOp(const std::string& from, const std::string& to) {
    fsOp op = opOn(fsOp::Rename, -1, from);
    op.target = to;
    return op;
}

// The record is made before fsync runs, whereas the directory syncs record only after success.
// With syncs skipped nothing is recorded and the result is true.
bool syncFd(int fd) {
    if (syncSkipped()) return true;
    note([&] { return opOn(fsOp::Sync, fd); });
    return ::fsync(fd) == 0;
}

bool closeFd(uniqueFd& fd) {
    // Recorded while the number still belongs to this file: once closed, the kernel may give the
    // same number to another one.
    note([&] { return opOn(fsOp::Close, fd.get()); });
    return fd.close();
}

// What a directory holds (its entries: creations, renames, removals) survives a power
// cut only once the directory itself is synced.
bool syncDir(const std::string& dir) {
    if (syncSkipped()) return true;
    uniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid() || ::fsync(fd.get()) != 0) return false;
    note([&] { return opOn(fsOp::SyncDir, -1, dir); });
    return true;
}

// For callers that already hold the directory open; dir serves only to name it in the record.
bool syncDirFd(int dirFd, const std::string& dir) {
    if (syncSkipped()) return true;
    if (::fsync(dirFd) != 0) return false;
    note([&] { return opOn(fsOp::SyncDir, -1, dir); });
    return true;
}

// Removes the last component of a phone path beneath the root; flags as unlinkat's.
bool unlinkBeneath(const char* path, int flags) {
    std::string leaf;
    if (!path) return false;
    uniqueFd dir = pbOpenParent(path, leaf);
    // With AT_REMOVEDIR this removes an empty directory, with 0 another kind of name. A link at
    // the leaf is removed itself, not what it points to.
    if (!dir.valid() || ::unlinkat(dir.get(), leaf.c_str(), flags) != 0) return false;
    note([&] { return opOn(fsOp::Unlink, -1, mapped(path)); });
    return true;
}


struct dirCloser {
    void operator()(DIR* d) const { closedir(d); }
};


// "/config/a.ini" gives "/config", "/a" gives "/" and "a" gives ".".
std::string parentDir(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool pathFileExist(const char* path) {
    if (!path || !*path) return false;
    return ::access(mapped(path).c_str(), F_OK) == 0;
}

// stat follows links, so a link to a directory counts as one.
bool pathIsDir(const char* path) {
    struct stat st {};
    if (!path || ::stat(mapped(path).c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode);
}

// Joins with exactly one slash at the seam: "/tmp/" and "/a" give "/tmp/a", and "/" and "a" give
// "/a". An empty element leaves the slash at the end.
std::string pathAppend(const std::string& dir, const std::string& element) {
    std::string out = dir;
    while (!out.empty() && out.back() == '/') out.pop_back();
    size_t start = 0;
    while (start < element.size() && element[start] == '/') ++start;
    out += '/';
    out.append(element, start, std::string::npos);
    return out;
}

namespace {
// open(2) flags of an fopen mode that writes.
int writeFlags(const char* mode) {
    // "r+" gives O_RDWR without O_CREAT, so a missing file fails as it does with fopen; "w" gives
    // O_WRONLY with O_CREAT and O_TRUNC.
    int flags = std::strchr(mode, '+') ? O_RDWR : O_WRONLY;
    if (mode[0] == 'w') flags |= O_CREAT | O_TRUNC;
    if (mode[0] == 'a') flags |= O_CREAT | O_APPEND;
    return flags;
}

// A file opened for writing beneath the root: never through a link.
FILE* openForWriting(const char* path, const char* mode) {
    std::string leaf;
    uniqueFd dir = pbOpenParent(path, leaf);
    if (!dir.valid()) return nullptr;
    uniqueFd fd(::openat(dir.get(), leaf.c_str(), writeFlags(mode) | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd.valid()) return nullptr;
    FILE* file = ::fdopen(fd.get(), mode);
    // After a successful fdopen the stream owns the descriptor, so uniqueFd must let go or it
    // would be closed twice. If fdopen fails, uniqueFd still closes it.
    if (file) fd.release();
    return file;
}
}  // namespace

// A file already held is closed first, even when the new arguments are then refused. Modes with w,
// a or + take the route that refuses links; plain reading goes through fopen, which follows them.
bool chFileStdio::Open(const char* path, const char* mode) {
    Close();
    if (!path || !mode) return false;
    std::string real = mapped(path);
    m_pFile = std::strpbrk(mode, "wa+") ? openForWriting(path, mode) : std::fopen(real.c_str(), mode);
    if (m_pFile && std::strpbrk(mode, "wa+"))
        note([&] {
            fsOp op = opOn(fsOp::Create, fileno(m_pFile), real);
            op.truncate = std::strchr(mode, 'w') != nullptr;
            op.append = std::strchr(mode, 'a') != nullptr;
            return op;
        });
    return m_pFile != nullptr;
}

size_t chFileStdio::Read(void* buffer, size_t size, size_t count) {
    if (!m_pFile || !buffer) return 0;
    return std::fread(buffer, size, count, m_pFile);
}

// Counts items, not bytes, as fwrite does. The record is made when stdio accepts the data, which
// may be before it leaves the stream's buffer.
size_t chFileStdio::Write(const void* buffer, size_t size, size_t count) {
    if (!m_pFile || !buffer) return 0;
    size_t written = std::fwrite(buffer, size, count, m_pFile);
    note([&] {
        fsOp op = opOn(fsOp::Write, fileno(m_pFile));
        op.data.assign(static_cast<const char*>(buffer), written * size);
        return op;
    });
    return written;
}

bool chFileStdio::Flush() { return m_pFile && std::fflush(m_pFile) == 0; }

// The member is cleared before fclose, so a second Close finds nothing and returns true. fclose
// flushes what is still buffered, so its result can be the first sign of a failed write. The
// record comes first because fileno needs the open stream.
bool chFileStdio::Close() {
    if (!m_pFile) return true;
    FILE* file = m_pFile;
    m_pFile = nullptr;
    note([&] { return opOn(fsOp::Close, fileno(file)); });
    return std::fclose(file) == 0;
}

// isLink can be true only with followLinks false, since stat reports what the link leads to. On
// failure out keeps its old values. The mask 07777 keeps the permission bits with setuid, setgid
// and sticky, and drops the file type.
bool fsStat(const char* path, fsStatInfo& out, bool followLinks) {
    if (!path) return false;
    std::string real = mapped(path);
    struct stat st {};
    int rc = followLinks ? ::stat(real.c_str(), &st) : ::lstat(real.c_str(), &st);
    if (rc != 0) return false;
    out.isDir = S_ISDIR(st.st_mode);
    out.isLink = S_ISLNK(st.st_mode);
    out.isRegular = S_ISREG(st.st_mode);
    out.size = static_cast<int64_t>(st.st_size);
    out.mtime = static_cast<int64_t>(st.st_mtime);
    out.mode = static_cast<unsigned>(st.st_mode & 07777);
    return true;
}

// Names come in the directory's own order, unsorted. An empty list can mean an empty directory or
// a failed open; the return value tells them apart.
bool fsListDir(const char* path, std::vector<std::string>& names) {
    names.clear();
    if (!path) return false;
    std::unique_ptr<DIR, dirCloser> dir(::opendir(mapped(path).c_str()));
    if (!dir) return false;
    while (dirent* entry = ::readdir(dir.get())) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        names.emplace_back(entry->d_name);
    }
    return true;
}

// The umask still narrows mode here. A name that already exists gives false with EEXIST, which
// fsMakeDirs accepts.
bool fsMakeDir(const char* path, unsigned mode) {
    std::string leaf;
    if (!path) return false;
    uniqueFd dir = pbOpenParent(path, leaf);
    if (!dir.valid() || ::mkdirat(dir.get(), leaf.c_str(), static_cast<mode_t>(mode)) != 0) return false;
    note([&] { return opOn(fsOp::MakeDir, -1, mapped(path)); });
    // The result is ignored: the directory exists by now, whether or not its entry has reached the
    // disk.
    syncDirFd(dir.get(), parentDir(mapped(path)));
    return true;
}

// Each prefix made beneath the root in turn; one that is a link stops the walk.
bool fsMakeDirs(const char* path, unsigned mode) {
    if (!path || !*path) return false;
    // Most callers make sure of a directory that is there: one open instead of a walk. A
    // link on the way (logged) would stop the walk too.
    if (pbOpenDir(path).valid()) return true;
    if (errno == ELOOP || errno == EXDEV) return false;
    const std::string dir = path;
    // The search starts at 1 to pass over the leading slash: "/a/b/c" tries "/a", then "/a/b", and
    // the whole path after the loop.
    for (size_t pos = dir.find('/', 1); pos != std::string::npos; pos = dir.find('/', pos + 1))
        if (!fsMakeDir(dir.substr(0, pos).c_str(), mode) && errno != EEXIST && errno != EINVAL) return false;
    if (!fsMakeDir(path, mode) && errno != EEXIST && errno != EINVAL) return false;
    // EEXIST does not tell a directory from a plain file of that name, so this last open decides
    // the result.
    return pbOpenDir(path).valid();
}

bool fsRemoveFile(const char* path) { return unlinkBeneath(path, 0); }

// False can also mean that the file is gone but the directory could not be synced.
bool fsRemoveFileDurably(const char* path) { return fsRemoveFile(path) && fsSyncParent(path); }

bool fsRemoveDir(const char* path) { return unlinkBeneath(path, AT_REMOVEDIR); }

// An existing target file is replaced in one step. Neither directory is synced here; a caller that
// needs the rename to survive a power cut must sync the parents as well.
bool fsRename(const char* from, const char* to) {
    std::string fromLeaf;
    std::string toLeaf;
    if (!from || !to) return false;
    uniqueFd fromDir = pbOpenParent(from, fromLeaf);
    uniqueFd toDir = pbOpenParent(to, toLeaf);
    if (!fromDir.valid() || !toDir.valid()) return false;
    if (::renameat(fromDir.get(), fromLeaf.c_str(), toDir.get(), toLeaf.c_str()) != 0) return false;
    note([&] { return renameOp(mapped(from), mapped(to)); });
    return true;
}

// chmod follows a link at the last component; the open does not.
bool fsChmod(const char* path, unsigned mode) {
    std::string leaf;
    if (!path) return false;
    uniqueFd dir = pbOpenParent(path, leaf);
    if (!dir.valid()) return false;
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer. A link at the leaf makes the
    // open fail instead of changing its target.
    uniqueFd fd(::openat(dir.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    return fd.valid() && ::fchmod(fd.get(), static_cast<mode_t>(mode)) == 0;
}

bool fsFreeSpace(const char* dir, int64_t& freeBytes, unsigned long& fsType) {
    struct statfs st {};
    if (!dir || ::statfs(mapped(dir).c_str(), &st) != 0) return false;
    // f_bavail counts the blocks an unprivileged user may still take, without the reserved ones.
    // Both factors are widened before the product: 1,000,000 blocks of 4096 bytes make
    // 4,096,000,000, too much for a signed 32-bit value.
    freeBytes = static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_bsize);
    fsType = static_cast<unsigned long>(st.f_type);
    return true;
}

// Leading white space is skipped and a word longer than 255 characters is cut there, leaving room
// for the NUL. A missing file and a blank one both give an empty string.
std::string fsReadFirstWord(const char* path) {
    chFileStdio file(path, "r");
    char word[256] = {0};
    if (!file.IsFileOpened() || std::fscanf(file.Handle(), "%255s", word) != 1) return std::string();
    return word;
}

// Reaching maxBytes is a success, so a longer file comes back cut with no sign of it. After a read
// error out holds what had arrived before it. With maxBytes 10000 the reads ask for at most 8192
// bytes and, after a full first read, 1808.
bool fsReadFile(const char* path, std::string& out, size_t maxBytes) {
    out.clear();
    if (!path) return false;
    uniqueFd fd(::open(mapped(path).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return false;
    char buffer[8192];
    while (out.size() < maxBytes) {
        size_t want = std::min(sizeof(buffer), maxBytes - out.size());
        ssize_t n = ::read(fd.get(), buffer, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return true;
}

namespace {
// A name beside leaf that nobody has: leaf, ".tmp" and six letters or digits (the form
// fsRemoveStaleTemporaries knows), created with O_EXCL so that nothing in its place is used.
int createTemporary(int dirFd, const std::string& leaf, std::string& name) {
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // One generator per thread needs no lock. A clash of names does no harm, since O_EXCL refuses
    // a name that exists and the loop draws another.
    static thread_local std::minstd_rand random(std::random_device{}());
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = leaf + ".tmp";
        for (int i = 0; i < 6; ++i) name += kChars[random() % (sizeof(kChars) - 1)];
        int fd = ::openat(dirFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // Only a taken name is worth another try; other errors, such as a full disk or a missing
        // right, go back to the caller at once.
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}
}  // namespace

// Failure shows as an invalid m_fd. m_strTemp is filled in only once the temporary exists, and the
// destructor relies on that to know whether there is anything to remove.
fsReplacement::fsReplacement(const char* path, unsigned mode) {
    if (!path || !*path) return;
    m_strTarget = mapped(path);
    m_fdDir = pbOpenParent(path, m_strLeaf);
    if (!m_fdDir.valid()) return;
    m_fd.reset(createTemporary(m_fdDir.get(), m_strLeaf, m_strTempLeaf));
    if (!m_fd.valid()) return;
    m_strTemp = parentDir(m_strTarget) + "/" + m_strTempLeaf;
    note([&] { return opOn(fsOp::Create, m_fd.get(), m_strTemp); });
    // fchmod sets the mode exactly, untouched by the umask. If it fails the descriptor is closed,
    // so later writes and commits fail, and the destructor removes the temporary.
    if (::fchmod(m_fd.get(), static_cast<mode_t>(mode)) != 0) closeFd(m_fd);
}

fsReplacement::~fsReplacement() {
    if (m_bCommitted || m_strTemp.empty()) return;
    // The cleanup may change errno, but the caller looks at it after this object is gone to learn
    // why the write or commit failed.
    int saved = errno;
    if (m_fd.valid()) closeFd(m_fd);
    removeTemp();
    errno = saved;
}

void fsReplacement::removeTemp() {
    if (::unlinkat(m_fdDir.get(), m_strTempLeaf.c_str(), 0) == 0)
        note([&] { return opOn(fsOp::Unlink, -1, m_strTemp); });
}

bool fsReplacement::renameOver() {
    // Both names lie in the same directory, so a reader opening the target finds either the old
    // file or the new one, not a mixture. Setting m_bCommitted afterwards keeps the destructor
    // from unlinking a temporary name that no longer exists.
    if (::renameat(m_fdDir.get(), m_strTempLeaf.c_str(), m_fdDir.get(), m_strLeaf.c_str()) != 0) return false;
    note([&] { return renameOp(m_strTemp, m_strTarget); });
    m_bCommitted = true;
    return true;
}

bool fsReplacement::Write(const void* data, size_t size) { return m_fd.valid() && fdWriteAll(m_fd.get(), data, size); }

// ftruncate does not move the file position, hence the seek. Without it, after 100 written bytes
// and CutTo(40), the next write would land at 100 and leave zeros from 40 to 99.
bool fsReplacement::CutTo(int64_t size) {
    return m_fd.valid() && size >= 0 && ::ftruncate(m_fd.get(), static_cast<off_t>(size)) == 0 &&
           ::lseek(m_fd.get(), static_cast<off_t>(size), SEEK_SET) == static_cast<off_t>(size);
}

bool fsReplacement::Sync() { return m_fd.valid() && !m_bCommitted && syncFd(m_fd.get()); }

// The file is closed even if the sync failed, and both must succeed. The contents have to be on
// disk before the name changes, or a power cut could leave the target's name on an incomplete
// file.
bool fsReplacement::syncAndClose() {
    if (!m_fd.valid() || m_bCommitted) return false;
    bool ok = syncFd(m_fd.get());
    return closeFd(m_fd) && ok;
}

bool fsReplacement::closeUnsynced() { return m_fd.valid() && !m_bCommitted && closeFd(m_fd); }

// Running processes still see the target change in one step, but neither the contents nor the
// rename is forced to disk.
bool fsReplacement::CommitUnsynced() { return closeUnsynced() && renameOver(); }

bool fsReplacement::Commit() {
    if (!syncAndClose() || !renameOver()) return false;
    // The rename itself survives a power cut only once the directory is on disk.
    syncDirFd(m_fdDir.get(), parentDir(m_strTarget));
    // A failed directory sync does not turn this into a failure, because the new file is already
    // in place under the target's name.
    return true;
}

// linkat refuses an existing target where a rename would replace it. True therefore means that
// some file now has the name, perhaps another process's with other contents; a caller that needs
// the contents reads them back, as loadKey does after createKey.
bool fsReplacement::CommitIfAbsent() {
    if (!syncAndClose()) return false;
    if (::linkat(m_fdDir.get(), m_strTempLeaf.c_str(), m_fdDir.get(), m_strLeaf.c_str(), 0) == 0) {
        note([&] {
            fsOp op = opOn(fsOp::Link, -1, m_strTemp);
            op.target = m_strTarget;
            return op;
        });
    } else if (errno != EEXIST) {
        return false;
    }
    // Kept across the cleanup, so that after a lost race errno still reads EEXIST although the
    // result is true.
    int saved = errno;
    removeTemp();
    m_bCommitted = true;
    syncDirFd(m_fdDir.get(), parentDir(m_strTarget));
    errno = saved;
    return true;
}

// On failure the old target stays as it was, and the destructor of file removes the temporary.
bool fsWriteFileAtomic(const char* path, const std::string& data, unsigned mode) {
    fsReplacement file(path, mode);
    return file.IsOpened() && file.Write(data.data(), data.size()) && file.Commit();
}

namespace {

// Copies in to out in the kernel, no byte passing through this process. bTried stays
// false when the copy was refused before its first byte (another file system, no
// support) or not tried because a recorder listens, which must see every byte: the
// caller then copies by hand.
bool copyInKernel(int in, int out, bool& bTried) {
    bTried = false;
    if (g_pRecorder.load(std::memory_order_acquire)) return false;
    for (bool first = true;; first = false) {
        // Null offsets make the call use and advance both files' own positions, so each round goes
        // on where the last one ended, up to 1 GiB at a time. It returns 0 at the end of the
        // source.
        ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
        if (n < 0 && errno == EINTR) continue;
        // Only a refusal on the first call leads to copying by hand, with both positions still at
        // the start. The same error after that counts as a failed copy.
        if (n < 0 && first && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP))
            return false;
        bTried = true;
        if (n <= 0) return n == 0;
    }
}

bool copyByHand(int in, fsReplacement& out) {
    std::vector<char> buffer(512 * 1024);
    for (;;) {
        ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n == 0;
        // Write goes through fdWriteAll, so a listening recorder gets the copied bytes from there.
        if (!out.Write(buffer.data(), static_cast<size_t>(n))) return false;
    }
}

}  // namespace

// why is set to each stage before it runs, so an early return leaves the name of the stage that
// failed, and none is set only at the end. The source is opened through links, unlike in
// fsMoveFileAtomic.
bool fsCopyFileAtomic(const char* source, const char* target, unsigned mode, fsCopyFailure* failure) {
    fsCopyFailure ignored = fsCopyFailure::none;
    fsCopyFailure& why = failure ? *failure : ignored;
    why = fsCopyFailure::sourceOpen;
    if (!source) return false;
    uniqueFd in(::open(mapped(source).c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) return false;
    why = fsCopyFailure::targetOpen;
    fsReplacement out(target, mode);
    if (!out.IsOpened()) return false;
    why = fsCopyFailure::transfer;
    bool bTried = false;
    const bool copied = copyInKernel(in.get(), out.Fd(), bTried) || (!bTried && copyByHand(in.get(), out));
    if (!copied || !out.Commit()) return false;
    why = fsCopyFailure::none;
    return true;
}

// Renames the source when it can and otherwise copies and then removes it. In both cases the
// source must be a regular file and not a link.
bool fsMoveFileAtomic(const char* source, const char* target, unsigned mode, fsCopyFailure* failure) {
    fsCopyFailure ignored = fsCopyFailure::none;
    fsCopyFailure& why = failure ? *failure : ignored;
    why = fsCopyFailure::sourceOpen;
    std::string fromLeaf, toLeaf;
    if (!source || !target) return false;
    uniqueFd fromDir = pbOpenParent(source, fromLeaf);
    uniqueFd in(fromDir.valid() ? ::openat(fromDir.get(), fromLeaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1);
    struct stat st {};
    if (!in.valid() || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    why = fsCopyFailure::targetOpen;
    uniqueFd toDir = pbOpenParent(target, toLeaf);
    struct stat dirSt {};
    if (!toDir.valid() || ::fstat(toDir.get(), &dirSt) != 0) return false;
    // A file with a second name is not ours alone to rename, and a rename works within
    // one file system only: both are copied. So is a file for a recorder, which must see
    // the bytes (another process, the image scaler, may have written them).
    if (st.st_nlink == 1 && st.st_dev == dirSt.st_dev && !g_pRecorder.load(std::memory_order_acquire)) {
        why = fsCopyFailure::transfer;
        // The mode and the contents are settled on the source itself before the rename, for the
        // same reason as in syncAndClose. If the rename then fails, the source keeps the new mode.
        const bool synced = ::fchmod(in.get(), static_cast<mode_t>(mode)) == 0 && syncFd(in.get());
        if (!closeFd(in) || !synced) return false;
        if (::renameat(fromDir.get(), fromLeaf.c_str(), toDir.get(), toLeaf.c_str()) == 0) {
            note([&] { return renameOp(mapped(source), mapped(target)); });
            syncDirFd(toDir.get(), parentDir(mapped(target)));
            why = fsCopyFailure::none;
            return true;
        }
        // Equal device numbers do not rule out EXDEV: two bind mounts of one file system refuse a
        // rename between them. That case goes on to the copy.
        if (errno != EXDEV) return false;
    }
    if (!fsCopyFileAtomic(source, target, mode, failure)) return false;
    // The result is ignored: the target is complete, so the move counts as done even if the old
    // name remains.
    fsRemoveFile(source);
    return true;
}

bool fsReadLink(const char* path, std::string& out) {
    out.clear();
    if (!path) return false;
    std::vector<char> buffer(4096);
    ssize_t n = ::readlink(mapped(path).c_str(), buffer.data(), buffer.size());
    // readlink cuts a long text without an error and adds no NUL. A full buffer may thus be a cut
    // one: 4095 bytes are accepted, 4096 are refused.
    if (n < 0 || static_cast<size_t>(n) >= buffer.size()) return false;
    out.assign(buffer.data(), static_cast<size_t>(n));
    return true;
}

// linkText goes into the link as it stands, without mapping; only the place of the link is looked
// up beneath the root.
bool fsMakeSymlink(const char* linkText, const char* path) {
    std::string leaf;
    if (!linkText || !path) return false;
    uniqueFd dir = pbOpenParent(path, leaf);
    return dir.valid() && ::symlinkat(linkText, dir.get(), leaf.c_str()) == 0;
}

namespace {
// The name fsWriteFileAtomic gives its temporary: the target's name, ".tmp", and the six
// characters mkostemp puts in place of XXXXXX.
bool isAtomicTemporary(const std::string& name) {
    const size_t n = name.size();
    // At least one character of the target's name, four of ".tmp" and six more make 11:
    // "a.tmpAbC123" passes, while ".tmpAbC123" alone is too short.
    if (n < 11 || name.compare(n - 10, 4, ".tmp") != 0) return false;
    for (size_t i = n - 6; i < n; ++i)
        if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

// Returns how many files it removed. Links are passed over, so the walk does not leave the tree
// through one, and it goes at most eight levels below the start. The temporary of a replacement
// still in progress matches too, so call this when none is under way.
int removeTemporariesIn(const std::string& dir, int depth) {
    std::vector<std::string> names;
    if (depth > 8 || !fsListDir(dir.c_str(), names)) return 0;
    int removed = 0;
    for (const std::string& name : names) {
        std::string path = dir == "/" ? "/" + name : dir + "/" + name;
        fsStatInfo info;
        if (!fsStat(path.c_str(), info, false) || info.isLink) continue;
        if (info.isDir)
            removed += removeTemporariesIn(path, depth + 1);
        else if (info.isRegular && isAtomicTemporary(name) && fsRemoveFile(path.c_str()))
            ++removed;
    }
    return removed;
}
}  // namespace

int fsRemoveStaleTemporaries(const char* dir) { return dir ? removeTemporariesIn(dir, 0) : 0; }

void fsSync() {
    if (!syncSkipped()) ::sync();
}

uniqueFd fsOpenFd(const char* path, int flags, unsigned mode) {
    if (!path || !*path) return uniqueFd();
    const std::string real = mapped(path);
    // Dropping the flags here also reaches fsWriteAt, which reads them back from the descriptor
    // and then records no Sync.
    if (syncSkipped()) flags &= ~(O_SYNC | O_DSYNC);
    uniqueFd fd(::open(real.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode)));
    if (fd.valid() && (flags & O_ACCMODE) != O_RDONLY)
        note([&] {
            // Recorded as a Create even if the file was there before; truncate tells whether its
            // old contents were dropped.
            fsOp op = opOn(fsOp::Create, fd.get(), real);
            op.truncate = (flags & O_TRUNC) != 0;
            op.append = (flags & O_APPEND) != 0;
            return op;
        });
    return fd;
}

// Does not wait: an invalid descriptor means that the lock is held elsewhere or the file could not
// be opened. The lock lasts while the returned descriptor stays open, so the caller must keep it.
// The file itself is left in place.
uniqueFd fsTryLock(const char* path) {
    if (!path || !*path) return uniqueFd();
    uniqueFd fd(::open(mapped(path).c_str(), O_RDWR | O_CREAT, 0600));
    if (fd.valid() && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) fd.reset();
    return fd;
}

bool fsWriteAt(int fd, int64_t offset, const void* data, size_t size) {
    if (fd < 0 || offset < 0) return false;
    const int flags = ::fcntl(fd, F_GETFL);
    // On Linux O_SYNC includes the O_DSYNC bit, so this holds for both. Such a descriptor syncs
    // within the write itself, which is why a Sync record follows each Write below.
    const bool sync = flags != -1 && (flags & O_DSYNC) == O_DSYNC;
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        // pwrite leaves the descriptor's own position alone. A short write goes on behind what was
        // taken: 6 of 10 bytes at offset 100 leave 4 for offset 106.
        ssize_t n = ::pwrite(fd, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        note([&] {
            fsOp op = opOn(fsOp::Write, fd);
            op.data.assign(p, static_cast<size_t>(n));
            op.offset = offset;
            return op;
        });
        if (sync) note([&] { return opOn(fsOp::Sync, fd); });
        p += n;
        offset += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool fsSyncFd(int fd) { return fd >= 0 && syncFd(fd); }

// Starts the writing of changed pages without waiting for it to finish, so it makes nothing
// durable; a sync is still needed. A length of 0 would mean up to the end of the file, which is
// why work calls this only for a positive length.
void fsStartWriteback(int fd, int64_t offset, int64_t length) {
    if (fd >= 0 && !syncSkipped()) ::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE);
}

// Shared with the worker without a lock: from the start of a job until worker.wait() returns, the
// fields belong to the job. data is borrowed, not copied, so the caller must keep the buffer
// unchanged for that time.
struct fsWriteBehind::state {
    writeBehind worker;
    int fd = -1;
    const void* data = nullptr;
    size_t size = 0;
    int64_t from = 0, length = 0;
    bool sync = false;
    bool ok = true;
    int error = 0;

    // The job in hand, in whichever thread runs it; ok and error tell how it went.
    void work() {
        // A sync-only job has size 0 and passes straight through here. Writeback and sync follow
        // only if the write went well.
        bool done = size == 0 || fdWriteAll(fd, data, size);
        if (done && length > 0) fsStartWriteback(fd, from, length);
        if (done && sync) done = syncFd(fd);
        // errno belongs to the thread that ran the job, so it is carried over in a field for wait
        // to set in the caller's thread.
        error = errno;
        ok = done;
    }
};

fsWriteBehind::fsWriteBehind() : m_pState(std::make_unique<state>()) {}

fsWriteBehind::~fsWriteBehind() = default;  // the worker finishes the piece in hand

void fsWriteBehind::start(int fd, const void* data, size_t size, int64_t writebackFrom, int64_t writebackLength) {
    hand(fd, data, size, writebackFrom, writebackLength, false);
}

void fsWriteBehind::startSync(int fd) { hand(fd, nullptr, 0, 0, 0, true); }

void fsWriteBehind::hand(int fd, const void* data, size_t size, int64_t writebackFrom, int64_t writebackLength,
                         bool sync) {
    // The previous job must have ended before its fields are overwritten.
    wait();
    state& s = *m_pState;
    s.fd = fd;
    s.data = data;
    s.size = size;
    s.from = writebackFrom;
    s.length = writebackLength;
    s.sync = sync;
    // While a recorder listens, the record keeps one order.
    if (g_pRecorder.load(std::memory_order_acquire) != nullptr)
        s.work();
    else
        s.worker.start([&s] { s.work(); });
}

bool fsWriteBehind::busy() { return m_pState->worker.busy(); }

// Reports a failure once, with errno set to the job's error; ok is then reset, so a second wait
// without a new job returns true.
bool fsWriteBehind::wait() {
    state& s = *m_pState;
    s.worker.wait();
    if (s.ok) return true;
    errno = s.error;
    s.ok = true;
    return false;
}

bool fsSyncPath(const char* path) {
    if (!path || !*path) return false;
    if (pathIsDir(path)) {
        std::string dir = mapped(path);
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        return syncDir(dir);
    }
    const std::string real = mapped(path);
    // A read-only descriptor is enough: fsync covers the file's changed data, whichever descriptor
    // wrote it.
    uniqueFd fd(::open(real.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return false;
    note([&] { return opOn(fsOp::Create, fd.get(), real); });  // which file the sync is of
    bool ok = syncFd(fd.get());
    return closeFd(fd) && ok;
}

bool fsSyncParent(const char* path) { return path && *path && syncDir(parentDir(mapped(path))); }

// nullptr ends the recording. While a recorder is set, copies go by hand, moves copy instead of
// renaming and write-behind jobs run in the caller's thread.
void fsSetRecorder(fsRecorder* recorder) { g_pRecorder.store(recorder, std::memory_order_release); }

void fsSetSyncSkipped(bool skip) { g_bSyncSkipped.store(skip, std::memory_order_relaxed); }

std::string kobTransLastError() {
    // Taken first, before another call can change it.
    int err = errno;
    char buffer[256] = {0};
    // The GNU variant may return a static text instead of filling the buffer.
    const char* text = strerror_r(err, buffer, sizeof(buffer));
    return text ? text : "";
}

// Returns the number of bytes: "0aFF" gives 0x0a, 0xff and 2, and an empty text gives 0. Odd
// length or too small a buffer is refused before anything is written; a bad digit gives -1 with
// the bytes before it already in out.
int kobText2Bin(const char* hex, unsigned char* out, int outSize) {
    if (!hex || !out || outSize < 0) return -1;
    size_t length = std::strlen(hex);
    if (length % 2 != 0 || length / 2 > static_cast<size_t>(outSize)) return -1;
    for (size_t i = 0; i < length; i += 2) {
        int high = hexDigit(hex[i]);
        int low = hexDigit(hex[i + 1]);
        if (high < 0 || low < 0) return -1;
        out[i / 2] = static_cast<unsigned char>(high << 4 | low);
    }
    return static_cast<int>(length / 2);
}

namespace {
// One copy for the whole process, so only one chStdInput may be in force at a time: a second would
// save the raw settings as the ones to restore.
termios& savedTermios() {
    static termios saved {};
    return saved;
}
}  // namespace

chStdInput::chStdInput() {
    m_bTerminal = ::isatty(STDIN_FILENO) == 1;
    if (!m_bTerminal) return;
    termios current {};
    if (::tcgetattr(STDIN_FILENO, &current) != 0) return;
    savedTermios() = current;
    // Without ICANON a key arrives without waiting for Enter, and without ECHO it is not printed.
    // VMIN and VTIME of 0 make a read return at once even when no key is there.
    current.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    current.c_cc[VMIN] = 0;
    current.c_cc[VTIME] = 0;
    m_bRaw = ::tcsetattr(STDIN_FILENO, TCSANOW, &current) == 0;
}

chStdInput::~chStdInput() {
    if (m_bRaw) ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTermios());
}

int chStdInput::getch() {
    // A terminal that could not be switched still hands over whole lines, so no single key can be
    // taken from it.
    if (m_bTerminal && !m_bRaw) return -1;
    // Without a terminal, only take a key that is already waiting.
    fd_set set;
    FD_ZERO(&set);
    FD_SET(STDIN_FILENO, &set);
    timeval none {0, 0};
    if (::select(STDIN_FILENO + 1, &set, nullptr, nullptr, &none) <= 0) return -1;
    unsigned char c = 0;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    // The byte is unsigned, so 0xFF returns 255 and not -1. At the end of input select reports
    // ready but read gives 0, which also ends as -1.
    return n == 1 ? c : -1;
}

// Goes on after short and interrupted writes until all is written. After a failure the earlier
// part stays in the file. There is one record per successful write call, holding just the bytes
// that call took.
bool fdWriteAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        note([&] {
            fsOp op = opOn(fsOp::Write, fd);
            op.data.assign(p, static_cast<size_t>(n));
            return op;
        });
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}
