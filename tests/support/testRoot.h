#pragma once
#include <set>
#include <string>

// A temporary phone root for one test: created empty, made the process's phone root,
// removed afterwards. Paths given to its helpers are phone paths ("/config/...").
class testRoot {
public:
    testRoot();
    ~testRoot();
    testRoot(const testRoot&) = delete;
    testRoot& operator=(const testRoot&) = delete;

    const std::string& dir() const { return m_strDir; }
    std::string host(const std::string& phonePath) const;  // the real path of a phone path
    // How a command run through the device actions names a phone file: by its phone path
    // where the host stand-in gives programs the phone's view, by its real path where the
    // device actions run them directly.
    std::string inCommand(const std::string& phonePath) const;
    void write(const std::string& phonePath, const std::string& content) const;
    std::string read(const std::string& phonePath) const;
    bool exists(const std::string& phonePath) const;

private:
    void installScript(const std::string& source, const std::string& phonePath) const;

    std::string m_strDir;
    std::string m_strPrevious;
};

// The entries below a directory of the host as paths relative to it ("/a", "/a/b"), links
// not followed; and the names directly inside it.
std::set<std::string> listHostTree(const std::string& dir);
std::set<std::string> listHostNames(const std::string& dir);

// The whole content of a file of the host ("" when it cannot be read).
std::string readHostFile(const std::string& path);

// Where the built programs are (build/autoServer, build/zaprctl, ...).
std::string buildPath(const std::string& name);
std::string sourcePath(const std::string& name);
