#pragma once
#include <string>

// The phone's file system lives under a root given by ZAPR_ROOT (default "/"), so that
// a development machine can run any number of phones side by side. Every absolute phone
// path the service opens goes through phonePath; the kernel's per-namespace views
// (/proc/net/..., /proc/<pid>/..., /proc itself) stay real.
std::string phonePath(const std::string& path);

// The root itself, without a trailing slash ("" for "/").
const std::string& phoneRoot();

// Tests switch roots inside one process; the daemon reads ZAPR_ROOT once.
void setPhoneRoot(const std::string& root);
