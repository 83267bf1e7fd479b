#pragma once
#include <memory>
#include <string>
#include <vector>

#include "process.h"

// Real servers on 127.0.0.1 for tests, each a child process on a free port, stopped when
// the object goes away. start(dir) serves the files of dir (a real path).

// HTTP or HTTPS (python3 http.server), optionally behind basic or digest authentication.
// Special paths: /drop/<file> (connection closed mid-body), /stall/<file> (silent after
// half the body), /trickle/<file> (ten pieces, 0.3 s apart), /drip/<file> (a byte every
// 0.2 s), /redirect?to=<url> (302). Other files come with an ETag and a Last-Modified, and
// honour Range with If-Range, If-None-Match and If-Modified-Since.
//
// Both the HTTP and the FTP server read a control file before each request, which
// control() writes: key=value lines, e.g. "cuts=1000,5000" (the first request of a file
// after the call ends after its byte 1000, the second after byte 5000), "ignore_range=1", "bad_range=1",
// "etag=0", "last_modified=0", "swap_after=1" (later requests get <file>.v2),
// "refuse_rest=1" (FTP); tests/support/testservers.py has them all.
struct httpOptions {
    std::string certFile;  // both set: HTTPS
    std::string keyFile;
    std::string clientCa;  // set: clients must show a certificate this CA signed
    std::string basic;     // "user:password"
    std::string digest;    // "user:password"
};

class httpServer {
public:
    explicit httpServer(httpOptions options = {});
    ~httpServer();
    bool start(const std::string& dir);
    int port() const { return m_nPort; }
    std::string url(const std::string& path) const;  // "http(s)://127.0.0.1:<port>" + path
    void stop();
    // One line per request received: "GET <path> ua=<user agent> auth=<scheme> range=<Range>
    // if-range=<If-Range> inm=<If-None-Match> ims=<If-Modified-Since>".
    std::vector<std::string> requests() const;
    void control(const std::string& lines) const;

private:
    httpOptions m_options;
    std::string m_strWork;
    childProcess m_child;
    int m_nPort = 0;
};

// FTP (python3-pyftpdlib); anonymous unless a user is given.
class ftpServer {
public:
    ftpServer(std::string user = "", std::string password = "");
    ~ftpServer();
    bool start(const std::string& dir);
    int port() const { return m_nPort; }
    std::string url(const std::string& path) const;  // "ftp://127.0.0.1:<port>" + path
    void stop();
    void control(const std::string& lines) const;

private:
    std::string m_strUser;
    std::string m_strPassword;
    std::string m_strWork;
    childProcess m_child;
    int m_nPort = 0;
};

// TFTP (tftpd-hpa in.tftpd in the foreground); refuseBlksize makes it ignore RFC 2348.
class tftpServer {
public:
    explicit tftpServer(bool refuseBlksize = false);
    ~tftpServer();
    bool start(const std::string& dir);
    int port() const { return m_nPort; }
    std::string url(const std::string& path) const;  // "tftp://127.0.0.1:<port>" + path
    void stop();

private:
    bool m_bRefuseBlksize;
    childProcess m_child;
    int m_nPort = 0;
};

// A TFTP server that announces each file's true size but sends only half of it.
class shortTftpServer {
public:
    shortTftpServer();
    ~shortTftpServer();
    bool start(const std::string& dir);
    int port() const { return m_nPort; }
    std::string url(const std::string& path) const;  // "tftp://127.0.0.1:<port>" + path
    void stop();

private:
    std::string m_strWork;
    childProcess m_child;
    int m_nPort = 0;
};

// A test certificate authority and server certificates made with the openssl command.
struct testPki {
    std::string caCert;      // the CA that signed both server certificates
    std::string serverCert;  // for 127.0.0.1 and localhost
    std::string serverKey;
    std::string otherCert;   // for other.example only
    std::string otherKey;
    std::string clientPem;   // a certificate and its key in one file
};
// Makes the files in dir (a real path); false when openssl failed.
bool makeTestPki(const std::string& dir, testPki& out);
// One set of such files for the whole test program, made on first use.
const testPki& sharedTestPki();

// A fresh temporary directory, removed with the object.
class tempDir {
public:
    tempDir();
    ~tempDir();
    tempDir(const tempDir&) = delete;
    tempDir& operator=(const tempDir&) = delete;
    const std::string& path() const { return m_strPath; }
    std::string file(const std::string& name) const { return m_strPath + "/" + name; }
    void write(const std::string& name, const std::string& content) const;

private:
    std::string m_strPath;
};
