/*
 * Opens directories beneath a base descriptor without following links on the way. pbOpenParent
 * splits off the last component and hands the rest to pbOpenDir, which picks the base and calls
 * pbOpenDirAt; that tries openat2 and falls back to walkBeneath. Failures come back as an invalid
 * descriptor with the reason in errno, so code between the failing call and the return must
 * preserve errno. The walk-only flag and the kept root are shared by the whole process and are
 * atomics.
 */
#include "platform/pathBeneath.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "log.h"
#include "platform/root.h"

#ifndef SYS_openat2
#define SYS_openat2 437  // the same number on every architecture
#endif

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

std::atomic<bool> g_bWalkOnly{false};

// "." and empty components dropped.
std::vector<std::string> components(const std::string& rel) {
    std::vector<std::string> parts;
    size_t start = 0;
    // A ".." is kept for walkBeneath to judge: "a//./b/../c" gives a, b, "..", c.
    while (start <= rel.size()) {
        size_t end = rel.find('/', start);
        if (end == std::string::npos) end = rel.size();
        if (end > start && rel.compare(start, end - start, ".") != 0) parts.push_back(rel.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// One component below dir, never through a link (ELOOP when it is one).
int openComponent(int dir, const std::string& name) {
    int fd = ::openat(dir, name.c_str(), kDirFlags | O_NOFOLLOW);
    if (fd >= 0) return fd;
    // O_NOFOLLOW together with O_DIRECTORY can report a link as ENOTDIR, so a second look tells a
    // link from a plain file. That look may overwrite errno, hence the saved copy.
    int saved = errno;
    struct stat st {};
    errno = ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) ? ELOOP : saved;
    return -1;
}

// Keeps every directory on the way open as a stack, so ".." returns to the descriptor it came from
// instead of asking the file system. For "a/../b" it opens a, drops it, then opens b below dirFd.
// A ".." on an empty stack would leave dirFd and fails with EXDEV, the error openat2 gives for
// RESOLVE_BENEATH.
uniqueFd walkBeneath(int dirFd, const std::string& rel) {
    std::vector<uniqueFd> opened;
    for (const std::string& part : components(rel)) {
        if (part == "..") {
            if (opened.empty()) {
                errno = EXDEV;
                return uniqueFd();
            }
            opened.pop_back();
            continue;
        }
        uniqueFd next(openComponent(opened.empty() ? dirFd : opened.back().get(), part));
        if (!next.valid()) return uniqueFd();
        opened.push_back(std::move(next));
    }
    if (!opened.empty()) return std::move(opened.back());
    // No component remains, as for "" or "a/..": the result is dirFd itself, duplicated because
    // the caller still owns the original.
    return uniqueFd(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
}

// The root pbKeepRootOpen opened; never closed, as a caller may still use it.
struct keptRoot {
    std::string path;
    int fd = -1;
};
std::atomic<const keptRoot*> g_pKeptRoot{nullptr};

// Absolute phone paths start at the phone root, relative ones at the working directory.
// The result is owned, or the kept root's descriptor.
int openBase(const std::string& path, uniqueFd& owned) {
    const std::string& root = phoneRoot();
    if (path.empty() || path[0] != '/') {
        owned.reset(::open(".", kDirFlags));
        return owned.get();
    }
    // The acquire load pairs with the release store in pbKeepRootOpen, so path and fd are complete
    // once the pointer is seen. The path is compared because setPhoneRoot may have changed the
    // root since.
    const keptRoot* kept = g_pKeptRoot.load(std::memory_order_acquire);
    if (kept && kept->path == root) return kept->fd;
    owned.reset(::open(root.empty() ? "/" : root.c_str(), kDirFlags));
    return owned.get();
}

void logIfLink(const std::string& path) {
    if (errno == ELOOP || errno == EXDEV) {
        int saved = errno;
        ZLOG(LOG_LEVEL_ERROR, "Path [%s] leads through a link, refused\n", path.c_str());
        errno = saved;
    }
}

}  // namespace

uniqueFd pbOpenDirAt(int dirFd, const std::string& rel) {
    if (!g_bWalkOnly.load(std::memory_order_relaxed)) {
        open_how how {};
        how.flags = static_cast<unsigned>(kDirFlags);
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        const char* text = rel.empty() ? "." : rel.c_str();
        long fd = ::syscall(SYS_openat2, dirFd, text, &how, sizeof(how));
        if (fd >= 0) return uniqueFd(static_cast<int>(fd));
        // Kernels before 5.6 and some sandboxes do not offer it.
        if (errno != ENOSYS && errno != EPERM) return uniqueFd();
        // Remembered for the process, so later calls go straight to the walk.
        g_bWalkOnly.store(true, std::memory_order_relaxed);
    }
    return walkBeneath(dirFd, rel);
}

uniqueFd pbOpenDir(const std::string& path) {
    uniqueFd owned;
    const int base = openBase(path, owned);
    if (base < 0) return uniqueFd();
    // The leading slashes go because the rest is resolved relative to base, and RESOLVE_BENEATH
    // refuses absolute paths. "/" leaves an empty string, which opens the base itself.
    size_t start = path.find_first_not_of('/');
    uniqueFd dir = pbOpenDirAt(base, start == std::string::npos ? std::string() : path.substr(start));
    if (!dir.valid()) logIfLink(path);
    return dir;
}

// "/tmp/a/" gives leaf "a" and opens "/tmp"; "/a" opens "/", and a bare "a" opens the working
// directory. A path such as "/" or "/tmp/.." names no entry to create or replace and fails with
// EINVAL.
uniqueFd pbOpenParent(const std::string& path, std::string& leaf) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    size_t slash = trimmed.rfind('/');
    leaf = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    if (leaf.empty() || leaf == "." || leaf == "..") {
        errno = EINVAL;
        return uniqueFd();
    }
    if (slash == std::string::npos) return pbOpenDir(".");
    return pbOpenDir(slash == 0 ? std::string("/") : trimmed.substr(0, slash));
}

void pbSetWalkOnly(bool walkOnly) { g_bWalkOnly.store(walkOnly, std::memory_order_relaxed); }

void pbKeepRootOpen() {
    uniqueFd fd(::open(phoneRoot().c_str(), kDirFlags));
    if (!fd.valid()) return;
    // Leaked on purpose: a path resolved a moment ago may still be opening beneath it.
    g_pKeptRoot.store(new keptRoot{phoneRoot(), fd.release()}, std::memory_order_release);
}
