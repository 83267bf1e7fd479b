#include "platform/actions/programGrant.h"

#include "platform/settings.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr const char* kProgramPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// The phone's own script that resets the settings: it rewrites root's files in /config.
constexpr const char* kFactoryScriptPath = "/phone/scripts/factory.sh";
constexpr unsigned kDefaultProgramId = 65534;

struct programLimit {
    int resource;
    rlim_t value;
};
// Enough for the phone's scripts and an image conversion, too little to stall the phone.
constexpr programLimit kProgramLimits[] = {
    {RLIMIT_CPU, 120},
    {RLIMIT_FSIZE, 64u << 20},
    {RLIMIT_AS, 1024u << 20},
    {RLIMIT_NOFILE, 64},
    {RLIMIT_CORE, 0},
};

unsigned programId(const char* key) {
    int id = kobGetProfileInt("/config/system/system.ini", "AutoProvision", key, static_cast<int>(kDefaultProgramId));
    // Root, or no id at all, would give the program back what it is meant not to have.
    return id > 0 ? static_cast<unsigned>(id) : kDefaultProgramId;
}

#ifdef SYS_mount_setattr
struct viewMountAttr {
    uint64_t attr_set, attr_clr, propagation, userns_fd;
};
constexpr uint64_t kAttrReadOnly = 0x1, kAttrNoSuid = 0x2;
constexpr unsigned kAtRecursive = 0x8000;

int setMountAttr(const char* path, unsigned flags, uint64_t set, uint64_t clear) {
    viewMountAttr attr{set, clear, 0, 0};
    return static_cast<int>(::syscall(SYS_mount_setattr, AT_FDCWD, path, flags, &attr, sizeof attr));
}
#endif

// The id calls go straight to the kernel: the library's wrappers would wait for threads that
// only the parent has.
#ifdef SYS_setresuid32
constexpr long kSetGroups = SYS_setgroups32, kSetResGid = SYS_setresgid32, kSetResUid = SYS_setresuid32;
#else
constexpr long kSetGroups = SYS_setgroups, kSetResGid = SYS_setresgid, kSetResUid = SYS_setresuid;
#endif

bool capabilitiesCleared() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

programGrant::programGrant(kind k, const std::vector<std::string>& writable)
    : m_eKind(k), m_nUid(k == GRANT_CONFINED ? programId("nProgramUid") : 0),
      m_nGid(k == GRANT_CONFINED ? programId("nProgramGid") : 0) {
    for (const std::string& w : writable)
        if (!w.empty() && w[0] == '/' && w.find("/../") == std::string::npos) m_vWritable.push_back(w);
    m_vEnvText.push_back(std::string("PATH=") + kProgramPath);
    pointEnvironment();
}

void programGrant::setRootVariable(const char* root) {
    m_vEnvText.push_back(std::string("ZAPR_ROOT=") + root);
    pointEnvironment();
}

void programGrant::pointEnvironment() {
    m_vEnv.clear();
    for (std::string& text : m_vEnvText) m_vEnv.push_back(&text[0]);
    m_vEnv.push_back(nullptr);
}

// Child side from here: system calls only.

namespace {

// A writable directory of the service's own (a download's or a work directory) becomes the
// program user's, so that it can write its output there; a shared one like /tmp
// (world-writable, sticky) stays as it is.
bool handOver(const std::string& dir, unsigned uid, unsigned gid) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return false;
    if ((st.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH)) return true;
    return ::lchown(dir.c_str(), uid, gid) == 0;
}

}  // namespace

const char* programGrant::confineWrites() const {
    if (m_eKind == GRANT_INSTALLER) return nullptr;
    if (m_eKind == GRANT_CONFINED)
        for (const std::string& w : m_vWritable)
            if (!handOver(w, m_nUid, m_nGid)) return "hand over";
    for (const std::string& w : m_vWritable)
        if (::mount(w.c_str(), w.c_str(), nullptr, MS_BIND, nullptr) != 0 && errno != ENOENT) return "bind writable";
#ifdef SYS_mount_setattr
    if (setMountAttr("/", kAtRecursive, kAttrReadOnly | kAttrNoSuid, 0) != 0) {
        // An older kernel: ids and permissions keep the program out of the rest.
        if (errno == ENOSYS) return nullptr;
        return "read-only";
    }
    for (const std::string& w : m_vWritable)
        if (setMountAttr(w.c_str(), 0, 0, kAttrReadOnly) != 0 && errno != ENOENT && errno != EINVAL) return "writable";
#endif
    return nullptr;
}

const char* programGrant::dropPrivileges() const {
    if (m_eKind != GRANT_INSTALLER)
        for (const programLimit& l : kProgramLimits) {
            rlimit limit{l.value, l.value};
            if (::setrlimit(l.resource, &limit) != 0) return "rlimit";
        }
    // The bounding set goes first: dropping it needs the capability that the id change takes.
    for (int cap = 0; cap <= 63; ++cap)
        if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL) return "capability bound";
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) return "ambient";
    // A user namespace that denies setgroups has no groups to give up.
    if (::syscall(kSetGroups, 0, nullptr) != 0 && errno != EPERM) return "setgroups";
    if (::syscall(kSetResGid, m_nGid, m_nGid, m_nGid) != 0) return "setresgid";
    if (::syscall(kSetResUid, m_nUid, m_nUid, m_nUid) != 0) return "setresuid";
    if (!capabilitiesCleared()) return "capset";
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return "no_new_privs";
    return nullptr;
}

programGrant defaultGrant(const std::vector<std::string>& argv, const std::vector<std::string>& writable) {
    if (argv.empty()) return programGrant(programGrant::GRANT_CONFINED, writable);
    if (argv[0] == kFactoryScriptPath) return programGrant(programGrant::GRANT_ROOT_FILES, {"/config", "/tmp"});
    return programGrant(programGrant::GRANT_CONFINED, writable);
}
