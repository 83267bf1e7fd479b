#include "platform/root.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "log.h"

#include "platform/textUtil.h"
namespace {

std::string normalise(std::string root) {
    while (!root.empty() && root.back() == '/') root.pop_back();
    return root;
}

std::string& rootStore() {
    static std::string root = [] {
        const char* env = std::getenv("ZAPR_ROOT");
        return normalise(env ? env : "/");
    }();
    return root;
}

bool isProc(const std::string& path) { return path == "/proc" || textStartsWith(path, "/proc/"); }

// No ".", ".." or empty component: the text names the place it seems to.
bool isPlainPath(const std::string& path) {
    if (path.empty() || path[0] != '/') return false;
    size_t at = 1;
    while (at <= path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(at, end - at);
        if (part.empty() || part == "." || part == "..") return false;
        at = end + 1;
    }
    return true;
}

bool isNumber(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// What of /proc the service reads: the process list, a process's name and state, the
// interface tables. Roots, working directories and descriptors of processes are not.
bool kernelProcEntry(const std::string& path) {
    if (path == "/proc") return true;
    if (!isPlainPath(path)) return false;
    const std::string rest = path.substr(6);
    if (textStartsWith(rest, "net/")) return rest.find('/', 4) == std::string::npos;
    const size_t slash = rest.find('/');
    if (!isNumber(rest.substr(0, slash))) return false;
    if (slash == std::string::npos) return true;
    const std::string file = rest.substr(slash + 1);
    return file == "cmdline" || file == "stat" || file == "status";
}

std::string logSocketPath() { return phonePath("/dev/log"); }

// The log sits below the platform and reaches the phone's "/dev/log" through the root. Every
// program that resolves a phone path links this file, so the log learns the path before main.
struct logSocketRoute {
    logSocketRoute() { slogSetSocketPath(&logSocketPath); }
} g_logSocketRoute;

}  // namespace

const std::string& phoneRoot() { return rootStore(); }

void setPhoneRoot(const std::string& root) { rootStore() = normalise(root); }

std::string phonePath(const std::string& path) {
    if (path.empty() || path[0] != '/') return path;
    // The hardware version is what the phone's driver publishes: the phone root's file.
    if (path == "/proc/hwversion") return rootStore() + path;
    if (!isProc(path)) return rootStore() + path;
    if (kernelProcEntry(path)) return path;
    ZLOG(LOG_LEVEL_WARNING, "Phone path [%s] refused\n", path.c_str());
    return std::string();
}

bool localFileAllowed(const std::string& path) {
    static const char* const kLocalDirs[] = {"/tmp/", "/config/", "/phone/", "/boot/"};
    if (!isPlainPath(path)) return false;
    for (const char* dir : kLocalDirs) {
        if (!textStartsWith(path, dir)) continue;
        // A link inside may not lead out of the directory: compare the real places.
        char dirReal[PATH_MAX], fileReal[PATH_MAX];
        const std::string top = rootStore() + std::string(dir, std::strlen(dir) - 1);
        if (!::realpath(top.c_str(), dirReal)) return false;
        // A missing file is the opener's to report.
        if (!::realpath((rootStore() + path).c_str(), fileReal)) return errno == ENOENT;
        const std::string base = std::string(dirReal) + "/";
        return std::strncmp(fileReal, base.c_str(), base.size()) == 0;
    }
    return false;
}
