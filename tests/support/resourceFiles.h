#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/devactions.h"

// Resource files made for tests. Tar archives by libarchive's writer, in-process (so on the
// phone's build under qemu too), with any member a hostile server could send: absolute
// names, ".." components, links that lead anywhere, devices, FIFOs, setuid and sparse files.
struct tarMember {
    enum kind { FILE, DIR, SYMLINK, HARDLINK, COPY, CHARDEV, FIFO, SPARSE };
    kind type = FILE;
    std::string name;
    std::string data;  // content of a file, target of a link, host file to COPY
    unsigned mode = 0;  // 0: 0644 for files, 0755 for directories
    int64_t size = 0;   // SPARSE (alone in its archive): the size, a hole but the last byte
};

// Writes a ustar archive (pax headers where a member needs them) at hostPath, gzip-compressed
// when asked; false on failure.
bool makeTarArchive(const std::string& hostPath, const std::vector<tarMember>& members, bool gzip = false);

// A mono 16-bit wav file (wave module) of frames samples at rate Hz; the tone's pitch
// varies with seed, so two seeds give two different files.
bool makeWavFile(const std::string& hostPath, int frames, int seed = 1, int rate = 8000);

// Tools (tar, the phone's scripts) run against the phone's own paths. The device build's
// real actions would reach this machine's own, so tests that unpack or run them are for
// the host stand-in only.
#define SKIP_WHERE_TOOLS_RUN_FOR_REAL() \
    if (devActionsAreReal()) GTEST_SKIP() << "tools run against the device's own paths"
