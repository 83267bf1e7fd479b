#pragma once
#include <cstdint>
#include <string>

#include "platform/uniqueFd.h"

// Archives are read in-process with libarchive, member by member: every member of the
// archive is decided (a listing pass) before a byte is written, and the writing pass
// creates each file beneath the work directory with O_EXCL|O_NOFOLLOW. No external tar
// runs, so no tool's handling of links, owners or modes is part of what is trusted.
//
// What reaches the work directory: regular files (mode 0644, or 0755 when the archive gave
// any execute bit) and directories (0755). Links of either kind, devices, FIFOs, sockets,
// setuid/setgid/sticky bits, sparse members, names that are empty, absolute or hold "..",
// and a name given twice refuse the whole archive. Tar in its ustar, GNU, pax and old
// forms is read, plain or gzip-compressed (what an archive named ".tar" may be).

struct arcLimits {
    unsigned nMaxMembers = 4096;
    int64_t nMaxBytes = 64LL << 20;  // summed size of the members
};

enum class arcResult { Ok, Unreadable, Refused, TooLarge, WriteFailed };

// A work directory made fresh (whatever held its name goes, links removed and never
// followed) and removed with all it holds on every way out.
class arcWorkDir {
public:
    explicit arcWorkDir(const std::string& phoneDir);
    ~arcWorkDir();
    arcWorkDir(const arcWorkDir&) = delete;
    arcWorkDir& operator=(const arcWorkDir&) = delete;

    bool IsReady() const { return m_fdDir.valid(); }
    int Fd() const { return m_fdDir.get(); }
    const std::string& Path() const { return m_strPath; }

private:
    std::string m_strPath;
    std::string m_strLeaf;
    uniqueFd m_fdParent;
    uniqueFd m_fdDir;
};

// Decides every member of the archive (a phone path), then writes them below work. A
// refusal names the member in the log ("Unsafe archive member [%s]\n"); nothing is
// written for a refused archive. The bytes and members are counted again while writing.
arcResult arcUnpack(const std::string& source, arcWorkDir& work, const arcLimits& limits);

// The listing pass alone, over an archive in memory (the fuzz harness's entry).
arcResult arcDecideBuffer(const void* data, size_t size, const arcLimits& limits);
