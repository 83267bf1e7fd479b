#pragma once
#include <string>

#include "platform/uniqueFd.h"

// Phone paths resolved beneath the phone root without following a link on the way, so a
// link that an archive or a server planted cannot lead a write elsewhere. The kernel's
// openat2 does it where it has it; older kernels (and qemu) get a walk of the components,
// each opened with O_NOFOLLOW. A refusal because of a link is logged; errno is ELOOP.

// The directory that holds path, and in leaf its last component; invalid when a
// component is a link, missing or no directory, or path has no last component.
uniqueFd pbOpenParent(const std::string& path, std::string& leaf);
// The directory path itself, opened the same way.
uniqueFd pbOpenDir(const std::string& path);
// A directory below an open one (rel relative, ".." not leaving dirFd).
uniqueFd pbOpenDirAt(int dirFd, const std::string& rel);

// Tests run the walk where the kernel would do it.
void pbSetWalkOnly(bool walkOnly);
// The current phone root stays open for every later path beneath it: the fuzz harnesses
// resolve a few paths a run, and their root never moves.
void pbKeepRootOpen();
