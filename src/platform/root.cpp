#include "platform/root.h"

#include <cstdlib>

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

// /proc belongs to the kernel, except the hardware version that the phone's
// driver publishes there.
bool staysReal(const std::string& path) {
    if (path == "/proc/hwversion") return false;
    return path == "/proc" || textStartsWith(path, "/proc/");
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
    if (path.empty() || path[0] != '/' || staysReal(path)) return path;
    return rootStore() + path;
}
