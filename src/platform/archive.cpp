/*
 * Unpacks tar archives in two passes over one open file. The first pass runs each header through
 * arcDecider and writes nothing; only if it ends with Ok does the second decide everything again
 * and write as it goes. Each pass has its own reader and decider, so counts and known paths start
 * empty, while the limits and the measured free space are the same for both. All writing and
 * removing goes through directory descriptors, one name at a time, so a link planted on the way is
 * not followed.
 */
#include "platform/archive.h"

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <vector>

#include "log.h"
#include "platform/files.h"
#include "platform/pathBeneath.h"

namespace {

// Depth counts the components left after empty and "." ones are dropped; the name's length is
// measured in bytes before that.
constexpr size_t kMaxDepth = 32;
constexpr size_t kMaxName = 1024;

struct readerFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
using arcReader = std::unique_ptr<archive, readerFree>;

// Tar only, plain or gzip; a filter that would need an outside program is not taken.
arcReader newReader() {
    arcReader reader(archive_read_new());
    if (!reader || archive_read_support_format_tar(reader.get()) != ARCHIVE_OK ||
        archive_read_support_filter_gzip(reader.get()) != ARCHIVE_OK)
        return arcReader();
    return reader;
}

// ---- removing a tree beneath a directory descriptor, never through a link -------------

bool removeAt(int dirFd, const std::string& name, int depth);

// Empties the directory but leaves it in place. closedir closes the copy, so fd stays open for the
// caller and for the removals below.
bool clearDirFd(int fd, int depth) {
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return false;
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        ::close(copy);
        return false;
    }
    // The names are gathered before anything is removed, since deleting while readdir walks the
    // directory makes its answers unreliable. It also frees the copy before the recursion, leaving
    // one descriptor held per level.
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    bool ok = true;
    // removeAt stands before "&& ok" so that one failure does not stop the remaining entries from
    // being removed.
    for (const std::string& name : names) ok = removeAt(fd, name, depth + 1) && ok;
    return ok;
}

// An entry that is already gone counts as removed. Links are unlinked themselves, and directories
// are emptied through clearDirFd, which calls back here one level deeper.
bool removeAt(int dirFd, const std::string& name, int depth) {
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return ::unlinkat(dirFd, name.c_str(), 0) == 0;
    // If the directory is swapped for a link after the fstatat, O_NOFOLLOW makes this open fail.
    uniqueFd sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    bool ok = depth < 256 && sub.valid() && clearDirFd(sub.get(), depth);
    // Tried even when emptying failed or the depth limit was hit: an empty directory still goes, a
    // filled one stays because the call refuses it. Either way the earlier failure is reported.
    return ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0 && ok;
}

// ---- deciding members ---------------------------------------------------------------------

struct member {
    std::vector<std::string> parts;
    bool isDir = false;
    int64_t size = 0;
    unsigned mode = 0644;
};

// The components of a member name; false for names no member may have.
bool splitName(const char* name, std::vector<std::string>& parts) {
    if (!name || !*name || name[0] == '/' || std::strlen(name) > kMaxName) return false;
    std::string text = name;
    size_t start = 0;
    // Running up to and including text.size() takes in the last component. "a//./b/" gives {"a",
    // "b"}; "a/../b" is refused, but "a..b" passes because only a whole ".." component counts.
    while (start <= text.size()) {
        size_t end = text.find('/', start);
        if (end == std::string::npos) end = text.size();
        std::string part = text.substr(start, end - start);
        if (part == "..") return false;
        if (!part.empty() && part != ".") parts.push_back(part);
        start = end + 1;
    }
    return parts.size() <= kMaxDepth;
}

bool typeIsSafe(archive_entry* entry) {
    const mode_t type = archive_entry_filetype(entry);
    // A hard link may carry the type of a regular file, so the type test below would not catch it.
    if (archive_entry_hardlink(entry) || archive_entry_symlink(entry)) return false;
    if (type != AE_IFREG && type != AE_IFDIR) return false;
    if (archive_entry_perm(entry) & 07000) return false;
    return archive_entry_sparse_count(entry) == 0 && archive_entry_size(entry) >= 0;
}

// The state of one pass: what the members so far made, how many and how large.
class arcDecider {
public:
    arcDecider(const std::string& source, const arcLimits& limits, int64_t room)
        : m_strArchive(source), m_limits(limits), m_nRoom(room) {}

    arcResult decide(archive_entry* entry, member& out) {
        const char* name = archive_entry_pathname(entry);
        out = member();
        // Counted before any other check, so "./" and repeated directories use up the limit too;
        // with 4096 allowed, the 4097th fails.
        if (++m_nMembers > m_limits.nMaxMembers) {
            ZLOG(LOG_LEVEL_ERROR, "Archive [%s] has more than %u members\n", m_strArchive.c_str(), m_limits.nMaxMembers);
            return arcResult::TooLarge;
        }
        out.isDir = archive_entry_filetype(entry) == AE_IFDIR;
        // The order matters: place records paths in m_made, so it must see only names that
        // splitName has accepted.
        if (!typeIsSafe(entry) || !splitName(name, out.parts) || !place(out)) return refuse(name);
        out.size = out.isDir ? 0 : archive_entry_size(entry);
        // Only the execute bits of the archive's mode matter: 0600 becomes 0644, 0710 becomes
        // 0755.
        out.mode = out.isDir || (archive_entry_perm(entry) & 0111) ? 0755 : 0644;
        m_nBytes += out.size;
        // The size is added first, so a total exactly at the limit still passes. The check uses
        // the size in the header; writeData later holds the data to it.
        if (m_nBytes > m_limits.nMaxBytes || m_nBytes > m_nRoom) {
            ZLOG(LOG_LEVEL_ERROR, "Archive [%s] unpacks to more than %lld bytes\n", m_strArchive.c_str(),
                 static_cast<long long>(std::min<int64_t>(m_limits.nMaxBytes, m_nRoom)));
            return arcResult::TooLarge;
        }
        return arcResult::Ok;
    }

private:
    arcResult refuse(const char* name) {
        ZLOG(LOG_LEVEL_ERROR, "Unsafe archive member [%s]\n", name ? name : "");
        return arcResult::Refused;
    }

    // Directories may repeat; a file may not, nor stand where a directory is needed.
    bool place(const member& m) {
        if (m.parts.empty()) return m.isDir;  // "./" itself
        std::string path;
        for (size_t i = 0; i < m.parts.size(); ++i) {
            path += "/" + m.parts[i];
            const bool last = i + 1 == m.parts.size();
            auto found = m_made.find(path);
            if (found == m_made.end()) {
                // Parents not listed in the archive are recorded as directories. After a file
                // "a/b", a directory "a" is accepted, but a file "a", a second "a/b" or anything
                // below "a/b" is refused.
                m_made.emplace(path, !last || m.isDir);
            } else if (!found->second || (last && !m.isDir)) {
                return false;
            }
        }
        return true;
    }

    std::string m_strArchive;
    arcLimits m_limits;
    int64_t m_nRoom;
    unsigned m_nMembers = 0;
    int64_t m_nBytes = 0;
    std::map<std::string, bool> m_made;  // path -> is a directory
};

// ---- writing members ----------------------------------------------------------------------

// The directory that holds m, made beneath the work directory; its last name in leaf.
uniqueFd makeParents(int workFd, const member& m) {
    // Starts from a copy, so the caller's workFd stays open when dir moves down or goes out of
    // scope.
    uniqueFd dir(::fcntl(workFd, F_DUPFD_CLOEXEC, 0));
    for (size_t i = 0; i + 1 < m.parts.size() && dir.valid(); ++i) {
        const char* name = m.parts[i].c_str();
        if (::mkdirat(dir.get(), name, 0755) != 0 && errno != EEXIST) return uniqueFd();
        // An existing name was accepted above whatever it is; this open turns down files and
        // links. The argument is evaluated before reset runs, so the parent is still open for
        // openat.
        dir.reset(::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    return dir;
}

// The work directory lives in "/tmp", which a power cut takes: its writes are not recorded.
bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes counts as failure, or the loop might never end.
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The data must match the announced size exactly: a short member fails at the end, a long one
// before its excess block is written.
bool writeData(archive* reader, int fd, int64_t size) {
    std::vector<char> buffer(64 * 1024);
    int64_t written = 0;
    for (;;) {
        la_ssize_t n = archive_read_data(reader, buffer.data(), buffer.size());
        if (n < 0) return false;
        if (n == 0) return written == size;
        written += n;
        if (written > size || !writeAll(fd, buffer.data(), static_cast<size_t>(n))) return false;
    }
}

bool writeMember(archive* reader, int workFd, const member& m) {
    if (m.parts.empty()) return true;
    uniqueFd dir = makeParents(workFd, m);
    if (!dir.valid()) return false;
    const char* leaf = m.parts.back().c_str();
    if (m.isDir) {
        if (::mkdirat(dir.get(), leaf, 0755) == 0) return true;
        // mkdirat may have failed because an earlier member made this directory; that is fine as
        // long as a real directory stands there.
        uniqueFd existing(::openat(dir.get(), leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        return existing.valid();
    }
    // O_EXCL refuses any existing name. The file stays private until its data is complete; fchmod
    // then sets the final mode regardless of the umask, and a failing close fails the member.
    uniqueFd file(::openat(dir.get(), leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    return file.valid() && writeData(reader, file.get(), m.size) &&
           ::fchmod(file.get(), static_cast<mode_t>(m.mode)) == 0 && file.close();
}

// ---- the passes ---------------------------------------------------------------------------

arcResult openFailed(const std::string& source, archive* reader) {
    ZLOG(LOG_LEVEL_ERROR, "Unpack [%s] fail: %s\n", source.c_str(),
         reader && archive_error_string(reader) ? archive_error_string(reader) : "unreadable");
    return arcResult::Unreadable;
}

// One pass over the archive; members are written below workFd unless it is -1.
template <class Open>
arcResult runPass(const std::string& name, Open open, const arcLimits& limits, int64_t room, int workFd) {
    arcReader reader = newReader();
    if (!reader || !open(reader.get())) return openFailed(name, reader.get());
    arcDecider decider(name, limits, room);
    for (;;) {
        archive_entry* entry = nullptr;
        int rc = archive_read_next_header(reader.get(), &entry);
        if (rc == ARCHIVE_EOF) return arcResult::Ok;
        // Warnings from libarchive end the pass as well, not only errors.
        if (rc != ARCHIVE_OK) return openFailed(name, reader.get());
        member m;
        arcResult decided = decider.decide(entry, m);
        if (decided != arcResult::Ok) return decided;
        if (workFd >= 0 && !writeMember(reader.get(), workFd, m)) {
            ZLOG(LOG_LEVEL_ERROR, "Unpack [%s] fail: can't write [%s]\n", name.c_str(), archive_entry_pathname(entry));
            return arcResult::WriteFailed;
        }
    }
}

// Gives 0 when the query fails, so any archive with file data is then refused as too large. For
// example, 1000 available blocks of 4096 bytes give 4096000.
int64_t freeBytes(int fd) {
    struct statfs st {};
    if (::fstatfs(fd, &st) != 0) return 0;
    return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_bsize);
}

}  // namespace

arcWorkDir::arcWorkDir(const std::string& phoneDir) : m_strPath(phoneDir) {
    m_fdParent = pbOpenParent(phoneDir, m_strLeaf);
    if (!m_fdParent.valid()) return;
    // The result is not needed: if anything remains under the name, mkdirat fails and the object
    // stays not ready.
    removeAt(m_fdParent.get(), m_strLeaf, 0);
    if (::mkdirat(m_fdParent.get(), m_strLeaf.c_str(), 0700) != 0) return;
    m_fdDir.reset(::openat(m_fdParent.get(), m_strLeaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

arcWorkDir::~arcWorkDir() {
    // Needs only the parent, so it also cleans up when the directory was made but could not be
    // opened.
    if (m_fdParent.valid()) removeAt(m_fdParent.get(), m_strLeaf, 0);
}

arcResult arcUnpack(const std::string& source, arcWorkDir& work, const arcLimits& limits) {
    if (!work.IsReady()) {
        ZLOG(LOG_LEVEL_ERROR, "Can't create directory [%s]\n", work.Path().c_str());
        return arcResult::WriteFailed;
    }
    uniqueFd fd = fsOpenFd(source.c_str(), O_RDONLY);
    if (!fd.valid()) return openFailed(source, nullptr);
    auto open = [&fd](struct archive* reader) {
        // Both passes share fd, so each must rewind it before reading.
        return ::lseek(fd.get(), 0, SEEK_SET) == 0 && archive_read_open_fd(reader, fd.get(), 64 * 1024) == ARCHIVE_OK;
    };
    const int64_t room = freeBytes(work.Fd());
    arcResult listed = runPass(source, open, limits, room, -1);
    if (listed != arcResult::Ok) return listed;
    // If this pass fails, members already written stay below work until the arcWorkDir is
    // destroyed.
    return runPass(source, open, limits, room, work.Fd());
}

arcResult arcDecideBuffer(const void* data, size_t size, const arcLimits& limits) {
    auto open = [&](struct archive* reader) { return archive_read_open_memory(reader, data, size) == ARCHIVE_OK; };
    // Passing the byte limit as the room takes free disk space out of the decision.
    return runPass("memory", open, limits, limits.nMaxBytes, -1);
}
