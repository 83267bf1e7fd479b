/*
 * Runs the servers and makes the certificates that download tests need, on the loopback address.
 * Each server object owns a child process, and start gives it a directory to serve and learns its
 * port: the helper script's servers write the port to a file, while the TFTP daemon is given a
 * port and is probed until it holds it. url uses that port, so it is useful only after start has
 * returned true. The objects that need scratch files own a work directory, removed after the child
 * has stopped.
 */
#include "servers.h"
#include "testRoot.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

const char* const kPython = "/usr/bin/python3";
const char* const kTftpd = "/usr/sbin/in.tftpd";
const char* const kOpenssl = "/usr/bin/openssl";
constexpr int kStartTimeoutMs = 20000;

std::string helperScript() { return std::string(ZAPR_SOURCE_DIR) + "/tests/support/testservers.py"; }

// Waits (for real: a child process is starting) until the helper wrote its port.
int waitForPortFile(childProcess& child, const std::string& portFile) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        std::string text = readHostFile(portFile);
        if (!text.empty()) return std::atoi(text.c_str());
        // A helper that has ended will write no port, so the wait ends at once with 0, which start
        // takes as failure.
        if (!child.running()) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

void stopChild(childProcess& child) {
    if (!child.running()) return;
    child.signal(SIGTERM);
    if (child.wait(3000) == -1) {
        child.signal(SIGKILL);
        child.wait(3000);
    }
}

int bindUdp(int port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        int e = errno;
        ::close(fd);
        // close may change errno, and waitForUdpPort needs the reason bind failed.
        errno = e;
        return -1;
    }
    return fd;
}

int freeUdpPort() {
    // The port is let go again before it is returned, so it is only a likely choice;
    // tftpServer::start tries another when it does not work out.
    int fd = bindUdp(0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// The TFTP server is up once its port is taken.
bool waitForUdpPort(childProcess& child, int port) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
    while (std::chrono::steady_clock::now() < deadline && child.running()) {
        // Tries to take the port itself: EADDRINUSE means it is held, while a bind that works
        // means the server is not there yet, and the port must be given back for it.
        int fd = bindUdp(port);
        if (fd < 0 && errno == EADDRINUSE) return true;
        if (fd >= 0) ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::string makeWorkDir() {
    std::string templ = tempTemplate("zapr-srv");
    // Constructors call this and have no return value to report with, so failure is thrown.
    if (!::mkdtemp(&templ[0])) throw std::runtime_error("mkdtemp failed");
    return templ;
}

void removeTree(const std::string& path) {
    if (!path.empty()) runProgram({"/bin/rm", "-rf", path});
}

// Replaced whole, so the server never reads half a plan.
void writeControl(const std::string& work, const std::string& lines) {
    // Shared by the process's servers and raised on each write, so two equal plans in a row still
    // give different file content.
    static int generation = 0;
    const std::string tmp = work + "/control.tmp";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // rename puts it in place.
    std::ofstream(tmp, std::ios::binary | std::ios::trunc) << lines << "\ngeneration=" << ++generation << "\n";
    std::rename(tmp.c_str(), (work + "/control").c_str());
}

std::string hostUrl(const char* scheme, int port, const std::string& path) {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + path;
}

}  // namespace

// The work directory exists from construction on, so control() can lay down a plan before start().
httpServer::httpServer(httpOptions options) : m_options(std::move(options)), m_strWork(makeWorkDir()) {}

httpServer::~httpServer() {
    // The server must be gone first, as it works with files in that directory.
    stop();
    removeTree(m_strWork);
}

bool httpServer::start(const std::string& dir) {
    // A port file left by an earlier start would be taken as this server's port.
    std::string portFile = m_strWork + "/port";
    ::unlink(portFile.c_str());
    std::vector<std::string> argv{kPython, helperScript(), "http", "--dir", dir, "--port-file", portFile,
                                  "--log", m_strWork + "/requests", "--control", m_strWork + "/control"};
    // With a certificate url() says https as well; clientCa is passed on only together with one.
    if (!m_options.certFile.empty()) {
        argv.insert(argv.end(), {"--cert", m_options.certFile, "--key", m_options.keyFile});
        if (!m_options.clientCa.empty()) argv.insert(argv.end(), {"--client-ca", m_options.clientCa});
    }
    if (!m_options.basic.empty()) argv.insert(argv.end(), {"--basic", m_options.basic});
    if (!m_options.digest.empty()) argv.insert(argv.end(), {"--digest", m_options.digest});
    if (!m_child.start(argv, m_strWork + "/server.log")) return false;
    m_nPort = waitForPortFile(m_child, portFile);
    return m_nPort > 0;
}

std::string httpServer::url(const std::string& path) const {
    return hostUrl(m_options.certFile.empty() ? "http" : "https", m_nPort, path);
}

void httpServer::stop() { stopChild(m_child); }

void httpServer::control(const std::string& lines) const { writeControl(m_strWork, lines); }

std::vector<std::string> httpServer::requests() const {
    std::vector<std::string> lines;
    std::istringstream in(readHostFile(m_strWork + "/requests"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

ftpServer::ftpServer(std::string user, std::string password)
    : m_strUser(std::move(user)), m_strPassword(std::move(password)), m_strWork(makeWorkDir()) {}

ftpServer::~ftpServer() {
    stop();
    removeTree(m_strWork);
}

bool ftpServer::start(const std::string& dir) {
    std::string portFile = m_strWork + "/port";
    ::unlink(portFile.c_str());
    std::vector<std::string> argv{kPython, helperScript(), "ftp", "--dir", dir, "--port-file", portFile,
                                  "--control", m_strWork + "/control"};
    // With an empty user the password is not passed on either.
    if (!m_strUser.empty()) argv.insert(argv.end(), {"--user", m_strUser, "--password", m_strPassword});
    if (!m_child.start(argv, m_strWork + "/server.log")) return false;
    m_nPort = waitForPortFile(m_child, portFile);
    return m_nPort > 0;
}

std::string ftpServer::url(const std::string& path) const { return hostUrl("ftp", m_nPort, path); }

void ftpServer::stop() { stopChild(m_child); }

void ftpServer::control(const std::string& lines) const { writeControl(m_strWork, lines); }

tftpServer::tftpServer(bool refuseBlksize) : m_bRefuseBlksize(refuseBlksize) {}

tftpServer::~tftpServer() { stop(); }

bool tftpServer::start(const std::string& dir) {
    // A free port can be taken by someone else before the server binds it: try a few.
    for (int tries = 0; tries < 3; ++tries) {
        int port = freeUdpPort();
        if (port <= 0) return false;
        // -p: the test's files need not be world-readable; -u root keeps the test's own rights.
        std::vector<std::string> argv{kTftpd, "-L", "-p", "-u", "root", "-s", dir, "-a",
                                      "127.0.0.1:" + std::to_string(port)};
        if (m_bRefuseBlksize) argv.insert(argv.end(), {"-r", "blksize"});
        if (!m_child.start(argv, "/dev/null")) return false;
        if (waitForUdpPort(m_child, port)) {
            m_nPort = port;
            return true;
        }
        // The next start would overwrite the pid, and a child still alive could then no longer be
        // stopped.
        stopChild(m_child);
    }
    return false;
}

std::string tftpServer::url(const std::string& path) const { return hostUrl("tftp", m_nPort, path); }

void tftpServer::stop() { stopChild(m_child); }

shortTftpServer::shortTftpServer() : m_strWork(makeWorkDir()) {}

shortTftpServer::~shortTftpServer() {
    stop();
    removeTree(m_strWork);
}

bool shortTftpServer::start(const std::string& dir) {
    std::string portFile = m_strWork + "/port";
    ::unlink(portFile.c_str());
    // Unlike tftpServer, this one runs the helper script and learns the port from its file, so no
    // port has to be picked beforehand.
    std::vector<std::string> argv{kPython, helperScript(), "tftp-short", "--dir", dir, "--port-file", portFile};
    if (!m_child.start(argv, m_strWork + "/server.log")) return false;
    m_nPort = waitForPortFile(m_child, portFile);
    return m_nPort > 0;
}

std::string shortTftpServer::url(const std::string& path) const { return hostUrl("tftp", m_nPort, path); }

void shortTftpServer::stop() { stopChild(m_child); }

bool makeTestPki(const std::string& dir, testPki& out) {
    out.caCert = dir + "/ca.pem";
    std::string caKey = dir + "/ca.key";
    out.serverCert = dir + "/server.pem";
    out.serverKey = dir + "/server.key";
    out.otherCert = dir + "/other.pem";
    out.otherKey = dir + "/other.key";
    out.clientPem = dir + "/client.pem";
    const std::vector<std::string> ec{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                                      "-days", "2"};
    // Each call makes one new key and one certificate. The first is the self-signed CA, and the
    // calls after it sign with its files, so the order matters and a failure stops the chain. The
    // other certificate is signed by the same CA but names other.example instead of the loopback
    // address, so a client that checks names can tell it apart.
    auto req = [&](std::vector<std::string> args) {
        std::vector<std::string> argv{kOpenssl, "req", "-x509"};
        argv.insert(argv.end(), ec.begin(), ec.end());
        argv.insert(argv.end(), args.begin(), args.end());
        return runProgram(argv) == 0;
    };
    // openssl req -x509 -newkey ec ... [-CA ca.pem -CAkey ca.key] -subj ... -addext ...
    bool ok = req({"-keyout", caKey, "-out", out.caCert, "-subj", "/CN=Zapr Test CA", "-addext",
                   "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"}) &&
              req({"-CA", out.caCert, "-CAkey", caKey, "-keyout", out.serverKey, "-out", out.serverCert, "-subj",
                   "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"}) &&
              req({"-CA", out.caCert, "-CAkey", caKey, "-keyout", out.otherKey, "-out", out.otherCert, "-subj",
                   "/CN=other.example", "-addext", "subjectAltName=DNS:other.example"});
    if (!ok) return false;
    // The client identity reuses the server's certificate, followed by its key, in one file.
    std::ofstream(out.clientPem, std::ios::binary) << readHostFile(out.serverCert) << readHostFile(out.serverKey);
    return true;
}

const testPki& sharedTestPki() {
    // Made once, on the first call, and shared afterwards. The statics are set up from top to
    // bottom, so the directory exists before openssl writes to it, and it is removed at program
    // end. After a failure the result still holds the paths, since makeTestPki fills them in
    // first.
    static tempDir dir;
    static testPki made;
    static bool ok = makeTestPki(dir.path(), made);
    if (!ok) std::fprintf(stderr, "openssl could not make the test certificates\n");
    return made;
}

tempDir::tempDir() : m_strPath(makeWorkDir()) {}

tempDir::~tempDir() { removeTree(m_strPath); }

void tempDir::write(const std::string& name, const std::string& content) const {
    // Replaces earlier content, and the file is closed when the call returns.
    std::ofstream(file(name), std::ios::binary | std::ios::trunc) << content;
}
