#pragma once
#include <string>

// The phone's file system lives under a root given by ZAPR_ROOT (default "/"), so that
// a development machine can run any number of phones side by side. Every absolute phone
// path the service opens goes through phonePath. Of /proc only what the service reads stays
// the kernel's: /proc itself, /proc/net/<name>, /proc/<pid> with its cmdline, stat and
// status; /proc/hwversion is the phone root's. Any other /proc path (/proc/self/root,
// /proc/<pid>/cwd, /proc/<pid>/fd/...) is refused: it maps to "", which opens nothing.
std::string phonePath(const std::string& path);

// Whether a local file named by a configuration file or a server (a file URL) may be read:
// only a plain path below the phone's /tmp, /config, /phone or /boot, whose real location,
// links followed, stays below that directory of the phone root.
bool localFileAllowed(const std::string& path);

// The root itself, without a trailing slash ("" for "/").
const std::string& phoneRoot();

// Tests switch roots inside one process; the daemon reads ZAPR_ROOT once.
void setPhoneRoot(const std::string& root);
