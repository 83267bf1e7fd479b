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
    int saved = errno;
    struct stat st {};
    errno = ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) ? ELOOP : saved;
    return -1;
}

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
    return uniqueFd(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
}

// Absolute phone paths start at the phone root, relative ones at the working directory.
uniqueFd openBase(const std::string& path) {
    const std::string& root = phoneRoot();
    if (path.empty() || path[0] != '/') return uniqueFd(::open(".", kDirFlags));
    return uniqueFd(::open(root.empty() ? "/" : root.c_str(), kDirFlags));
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
        g_bWalkOnly.store(true, std::memory_order_relaxed);
    }
    return walkBeneath(dirFd, rel);
}

uniqueFd pbOpenDir(const std::string& path) {
    uniqueFd base = openBase(path);
    if (!base.valid()) return base;
    size_t start = path.find_first_not_of('/');
    uniqueFd dir = pbOpenDirAt(base.get(), start == std::string::npos ? std::string() : path.substr(start));
    if (!dir.valid()) logIfLink(path);
    return dir;
}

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
