/*
 * Builds a throwaway directory tree that stands in for the phone's file system and points the
 * process at it. The constructor makes the directory, sets it as phone root and resets the
 * settings store before filling it; the destructor resets the store again, puts the former root
 * back and deletes the tree. Member functions take phone paths and prefix them through host(),
 * while the free functions work on host paths as given.
 */
#include "testRoot.h"

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/devactions.h"
#include "platform/root.h"
#include "platform/settings.h"
#include "process.h"
#include "testSeams.h"

namespace {

// Creates each directory that ends at a slash, so the last component is left out unless the path
// ends in one: "/a/b/c" makes /a and /a/b, and so does "/a/b/". Directories that already exist
// just make mkdir fail, which is harmless here.
void makeParents(const std::string& path) {
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1))
        ::mkdir(path.substr(0, pos).c_str(), 0755);
}

}  // namespace

testRoot::testRoot() {
    std::string templ = tempTemplate("zapr-root");
    // mkdtemp writes the chosen name into the string itself, so it needs a writable buffer, and
    // the name is taken only afterwards.
    if (!::mkdtemp(&templ[0])) throw std::runtime_error("mkdtemp failed");
    m_strDir = templ;
    m_strPrevious = phoneRoot();
    setPhoneRoot(m_strDir);
    ::setenv("ZAPR_ROOT", m_strDir.c_str(), 1);
    // Settings cached under the previous root must not answer for the same phone paths under this
    // one.
    settingsSeamReset();
    // The added slash makes makeParents create the named directory too.
    for (const char* d : {"/config/system", "/tmp", "/phone/factory", "/dev", "/data", "/boot"})
        makeParents(host(d) + "/");
    installScript("tools/host/imageScale.sh", "/phone/scripts/imageScale.sh");
}

// The phone's own scripts are host stand-ins of the source tree.
void testRoot::installScript(const std::string& source, const std::string& phonePath) const {
    write(phonePath, readHostFile(sourcePath(source)));
    ::chmod(host(phonePath).c_str(), 0755);
}

testRoot::~testRoot() {
    // Dropped while this root is still set, so no cached file of this tree outlives it.
    settingsSeamReset();
    setPhoneRoot(m_strPrevious.empty() ? "/" : m_strPrevious);
    std::string cmd = "rm -rf '" + m_strDir + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
}

std::string testRoot::host(const std::string& phonePath) const { return m_strDir + phonePath; }

std::string testRoot::inCommand(const std::string& phonePath) const {
    return devActionsAreReal() ? host(phonePath) : phonePath;
}

void testRoot::write(const std::string& phonePath, const std::string& content) const {
    // Replaced through a rename, as real writers do: a new inode is a change the settings
    // store cannot miss however close in time two writes are.
    std::string path = host(phonePath);
    makeParents(path);
    // A sibling of the target, so the rename stays within one file system.
    std::string temp = path + ".testwrite";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the rename.
    std::ofstream(temp, std::ios::binary | std::ios::trunc) << content;
    ::rename(temp.c_str(), path.c_str());
}

std::string testRoot::read(const std::string& phonePath) const { return readHostFile(host(phonePath)); }

std::string readHostFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool testRoot::exists(const std::string& phonePath) const {
    struct stat st {};
    return ::stat(host(phonePath).c_str(), &st) == 0;
}

std::string buildPath(const std::string& name) { return std::string(ZAPR_BINARY_DIR) + "/" + name; }
std::string sourcePath(const std::string& name) { return std::string(ZAPR_SOURCE_DIR) + "/" + name; }

namespace {
// Adds each entry under its path relative to the starting directory, rel growing by one "/name"
// per level. lstat keeps a link to a directory from being entered, so link cycles cannot recurse
// forever. A directory that cannot be opened adds nothing.
void walkHostTree(const std::string& dir, const std::string& rel, std::set<std::string>& out) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        out.insert(rel + "/" + name);
        struct stat st {};
        if (::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            walkHostTree(dir + "/" + name, rel + "/" + name, out);
    }
    ::closedir(d);
}
}  // namespace

std::set<std::string> listHostTree(const std::string& dir) {
    std::set<std::string> out;
    walkHostTree(dir, "", out);
    return out;
}

std::set<std::string> listHostNames(const std::string& dir) {
    std::set<std::string> out;
    // Paths start with a slash, so a second one means a deeper entry: "/a" gives "a", "/a/b" is
    // skipped.
    for (const std::string& path : listHostTree(dir))
        if (path.find('/', 1) == std::string::npos) out.insert(path.substr(1));
    return out;
}
