#pragma once
#include <string>
#include <vector>

// Tar archives made by Python's tarfile, so that a test can put any member in them:
// absolute names, ".." components, links that lead anywhere.
struct tarMember {
    enum kind { FILE, DIR, SYMLINK, HARDLINK, COPY };
    kind type = FILE;
    std::string name;
    std::string data;  // content of a file, target of a link, host file to COPY
};

// Writes a ustar archive at hostPath; false when Python failed.
bool makeTarArchive(const std::string& hostPath, const std::vector<tarMember>& members);
