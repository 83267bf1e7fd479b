#include "platform/actions/host/hostView.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The phone's own top-level directories; "tmp" is made in the root when it is missing.
const char* const kPhoneDirs[] = {"tmp", "config", "phone", "boot", "data", "plovant", "user"};
// Handled on their own: the kernel's, and the phone's device nodes; /sys stays out.
const char* const kSpecialDirs[] = {"dev", "proc", "sys"};
// The host nodes every program expects; the phone root's own /dev entries join them.
const char* const kHostNodes[] = {"null", "zero", "full", "random", "urandom", "tty"};

template <size_t N>
bool listed(const char* const (&names)[N], const std::string& name) {
    for (const char* n : names)
        if (name == n) return true;
    return false;
}

std::vector<std::string> entriesOf(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.empty() ? "/" : dir.c_str());
    if (!d) return names;
    while (dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    ::closedir(d);
    return names;
}

// Child side: no allocation from here on.

// "/proc/self/fd/<fd>/<rel>" into out (at least 4096 bytes).
void underFd(char* out, size_t size, int fd, const std::string& rel) {
    char digits[12];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + fd % 10);
        fd /= 10;
    } while (fd > 0 && n < 11);
    const char* head = "/proc/self/fd/";
    size_t at = 0;
    for (const char* p = head; *p && at + 1 < size; ++p) out[at++] = *p;
    while (n > 0 && at + 1 < size) out[at++] = digits[--n];
    if (at + 1 < size) out[at++] = '/';
    for (char c : rel) {
        if (at + 1 >= size) break;
        out[at++] = c;
    }
    out[at] = '\0';
}

bool writeText(const char* path, const char* text, size_t size) {
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::write(fd, text, size) == static_cast<ssize_t>(size);
    ::close(fd);
    return ok;
}

bool makeMountPoint(const char* target, bool dir) {
    if (dir) return ::mkdir(target, 0755) == 0 || errno == EEXIST;
    int fd = ::open(target, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// The host's own entries: read-only, and nothing set-user-id or device-like in them counts.
bool makeReadOnly(const char* target) {
#ifdef MOUNT_ATTR_RDONLY
    mount_attr attr {};
    attr.attr_set = MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV;
    if (::mount_setattr(AT_FDCWD, target, AT_RECURSIVE, &attr, sizeof attr) == 0) return true;
#endif
    return ::mount(nullptr, target, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0;
}

// The phone root's entries stay writable, but a set-user-id file or a device node that a
// program made in them gives it nothing.
bool makePhoneEntry(const char* target) {
    return ::mount(nullptr, target, nullptr, MS_BIND | MS_REMOUNT | MS_NOSUID | MS_NODEV, nullptr) == 0;
}

}  // namespace

hostPhoneView::hostPhoneView(const std::string& root, const programGrant& grant) : m_strRoot(root), m_grant(grant) {
    if (m_strRoot.empty()) return;
    // The phone's /tmp is everyone's, as on the device, so the program user can write it.
    ::mkdir((m_strRoot + "/tmp").c_str(), 0777);
    ::chmod((m_strRoot + "/tmp").c_str(), 01777);
    planHostEntries();
    planDevices();
    for (const char* dir : kPhoneDirs) planPhoneEntries(dir);
    if (::geteuid() != 0) {
        // The invoking user is the program's id inside: root for the phone's own programs.
        m_strUidMap = std::to_string(grant.programUid()) + " " + std::to_string(::geteuid()) + " 1\n";
        m_strGidMap = std::to_string(grant.programGid()) + " " + std::to_string(::getegid()) + " 1\n";
    }
}

unsigned long hostPhoneView::cloneFlags() const {
    if (m_strRoot.empty()) return 0;
    return CLONE_NEWNS | CLONE_NEWPID | (m_strUidMap.empty() ? 0 : CLONE_NEWUSER);
}

// The host's top level, read-only, except what the phone has of its own.
void hostPhoneView::planHostEntries() {
    for (const std::string& name : entriesOf("")) {
        if (listed(kPhoneDirs, name) || listed(kSpecialDirs, name)) continue;
        const std::string path = "/" + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
            if (n > 0) m_vSteps.push_back({STEP_LINK, std::string(target, static_cast<size_t>(n)), name, false, false});
            continue;
        }
        m_vSteps.push_back({S_ISDIR(st.st_mode) ? STEP_DIR : STEP_FILE, path, name, false, true});
    }
    m_vSteps.push_back({STEP_PROC, "", "proc", false, true});
}

// A /dev of the view: a few host nodes, then the phone root's own entries over them.
void hostPhoneView::planDevices() {
    m_vSteps.push_back({STEP_TMPFS, "mode=0755", "dev", false, false});
    for (const char* node : kHostNodes) {
        const std::string path = std::string("/dev/") + node;
        if (::access(path.c_str(), F_OK) == 0) m_vSteps.push_back({STEP_FILE, path, "dev/" + std::string(node), false, false});
    }
    // Terminals of the view's own: the host's would let a program write into a host session.
    m_vSteps.push_back({STEP_PTS, "newinstance,ptmxmode=0666,mode=0620", "dev/pts", false, false});
    m_vSteps.push_back({STEP_TMPFS, "mode=1777", "dev/shm", false, false});
    const std::pair<const char*, const char*> links[] = {
        {"dev/ptmx", "pts/ptmx"},          {"dev/fd", "/proc/self/fd"},       {"dev/stdin", "/proc/self/fd/0"},
        {"dev/stdout", "/proc/self/fd/1"}, {"dev/stderr", "/proc/self/fd/2"}};
    for (const auto& l : links) m_vSteps.push_back({STEP_LINK, l.second, l.first, false, false});
    planPhoneEntries("dev");
}

// A phone directory of the root; for "dev" each entry of it.
void hostPhoneView::planPhoneEntries(const std::string& dir) {
    struct stat st {};
    const std::string path = m_strRoot + "/" + dir;
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    if (dir != "dev") {
        m_vSteps.push_back({STEP_DIR, dir, dir, true, false});
        return;
    }
    for (const std::string& name : entriesOf(path)) {
        const std::string rel = dir + "/" + name;
        if (::stat((m_strRoot + "/" + rel).c_str(), &st) != 0) continue;
        m_vSteps.push_back({S_ISDIR(st.st_mode) ? STEP_DIR : STEP_FILE, rel, rel, true, false});
    }
}

const char* hostPhoneView::enterNamespace() const {
    if (!m_strUidMap.empty()) {
        // Not root: a user namespace of our own grants the mounts, and only inside it.
        if (!writeText("/proc/self/setgroups", "deny\n", 5)) return "setgroups";
        if (!writeText("/proc/self/uid_map", m_strUidMap.data(), m_strUidMap.size())) return "uid_map";
        if (!writeText("/proc/self/gid_map", m_strGidMap.data(), m_strGidMap.size())) return "gid_map";
    }
    // Nothing made below may reach the host's mounts.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "private mounts";
    return nullptr;
}

const char* hostPhoneView::makeStep(const viewStep& step, int rootFd) const {
    const char* target = step.target.c_str();
    if (step.kind == STEP_LINK) return ::symlink(step.source.c_str(), target) == 0 ? nullptr : "symlink";
    if (!makeMountPoint(target, step.kind != STEP_FILE)) return "mount point";
    // The view's own processes, never the host's; nothing in it to write.
    if (step.kind == STEP_PROC)
        return ::mount("proc", target, "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_RDONLY, nullptr) == 0 ? nullptr
                                                                                                          : "proc";
    if (step.kind == STEP_TMPFS)
        return ::mount("tmpfs", target, "tmpfs", MS_NOSUID, step.source.c_str()) == 0 ? nullptr : "tmpfs";
    if (step.kind == STEP_PTS)
        return ::mount("devpts", target, "devpts", MS_NOSUID | MS_NOEXEC, step.source.c_str()) == 0 ? nullptr
                                                                                                   : "devpts";
    char inRoot[4096];
    const char* source = step.source.c_str();
    if (step.fromRoot) {
        underFd(inRoot, sizeof inRoot, rootFd, step.source);
        source = inRoot;
    }
    if (::mount(source, target, nullptr, MS_BIND | MS_REC, nullptr) != 0) return "bind";
    if (step.readOnly) return makeReadOnly(target) ? nullptr : "read-only";
    if (step.fromRoot && !makePhoneEntry(target)) return "nosuid";
    return nullptr;
}

const char* hostPhoneView::inChild() const {
    if (m_strRoot.empty()) return ::chdir("/") == 0 ? nullptr : "chdir";
    if (const char* failed = enterNamespace()) return failed;
    // The view is a tmpfs over the root; the root's own entries stay reachable through rootFd.
    int rootFd = ::open(m_strRoot.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) return "open root";
    if (::mount("tmpfs", m_strRoot.c_str(), "tmpfs", MS_NOSUID, "mode=0755") != 0) return "tmpfs";
    if (::chdir(m_strRoot.c_str()) != 0) return "chdir";
    for (const viewStep& step : m_vSteps)
        if (const char* failed = makeStep(step, rootFd)) return failed;
    ::close(rootFd);
    if (::chroot(".") != 0) return "chroot";
    if (::chdir("/") != 0) return "chdir";
    return m_grant.confineWrites();
}

// Every program of the view runs without capabilities: root of the view owns the phone
// root's files and nothing else.
const char* hostPhoneView::inProgram() const {
    if (m_strRoot.empty() && ::geteuid() != 0) return nullptr;
    return m_grant.dropPrivileges();
}
