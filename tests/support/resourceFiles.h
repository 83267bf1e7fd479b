#pragma once
#include <string>
#include <vector>

#include "platform/devactions.h"

// Resource files made by Python for tests. Tar archives by tarfile, so that a test can put any member in them:
// absolute names, ".." components, links that lead anywhere.
struct tarMember {
    enum kind { FILE, DIR, SYMLINK, HARDLINK, COPY };
    kind type = FILE;
    std::string name;
    std::string data;  // content of a file, target of a link, host file to COPY
};

// Writes a ustar archive at hostPath; false when Python failed.
bool makeTarArchive(const std::string& hostPath, const std::vector<tarMember>& members);

// A mono 16-bit wav file (wave module) of frames samples at rate Hz; the tone's pitch
// varies with seed, so two seeds give two different files.
bool makeWavFile(const std::string& hostPath, int frames, int seed = 1, int rate = 8000);

// Tools (tar, the phone's scripts) run against the phone's own paths. The device build's
// real actions would reach this machine's own, so tests that unpack or run them are for
// the host stand-in only.
#define SKIP_WHERE_TOOLS_RUN_FOR_REAL() \
    if (devActionsAreReal()) GTEST_SKIP() << "tools run against the device's own paths"
