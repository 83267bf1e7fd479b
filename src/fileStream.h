#pragma once
#include <cstddef>
#include <string>

#include "platform/files.h"
#include "platform/transfer.h"

// A URL as the service understands it.
struct netUrl {
    std::string scheme;
    std::string user;
    std::string password;
    std::string host;
    int port = -1;  // -1 none; 0 for an empty or non-numeric port text
    std::string path;
    std::string query;
    std::string fragment;
};

netUrl parseUrl(const std::string& text);  // with "$mac" replaced by the device MAC
bool parseUrlText(netUrl& url, const std::string& text);
bool isValidUrl(const netUrl& url);
bool isFilePath(const netUrl& url);
// HTTP or HTTPS: the schemes whose answers carry status lines and validators.
bool isHttpUrl(const netUrl& url);
std::string composeUrl(const netUrl& url);
// The composed URL with any password shown as "******", for log lines.
std::string maskedUrl(const netUrl& url);

// The server credentials of the settings, the password decrypted where it is stored
// encrypted: what a URL without a user of its own is fetched with.
void storedCredentials(std::string& user, std::string& password);

int copyLocalFile(const char* source, const char* destination);
// False, with a log line, for a file URL (or a path) naming anything but the phone's own
// files below /tmp, /config, /phone or /boot (localFileAllowed); other URLs are not judged.
bool localUrlAllowed(const std::string& text);

namespace ns_net {

class pipeStream {
public:
    virtual size_t Read(void* buffer, size_t size, size_t count) = 0;
    virtual bool Close() = 0;
    virtual ~pipeStream() = default;
};

class localStream : public pipeStream, public chFileStdio {
public:
    bool Open(const char* path);
    size_t Read(void* buffer, size_t size, size_t count) override;
    bool Close() override;
    ~localStream() override;
};

// The transfer stream of the parser, the resource and firmware upgraders and the installer.
// It owns the library stream it opened: Close gives it up and forgets the handle, a new
// Open replaces it, and the destructor closes a stream left open.
class fileDownload {
public:
    fileDownload() = default;
    fileDownload(const fileDownload&) = delete;
    fileDownload& operator=(const fileDownload&) = delete;

    virtual bool Open();
    virtual int Read(char* buffer, int size);
    virtual bool Close();

    bool makeRequest(const netUrl& url, httpRequest* request);
    bool downloadFile(const netUrl& url, const char* localPath);
    int readHead(char* buffer, int count);

    int m_nKind = 0;      // 0 none, 1 HTTP(S), 2 FTP, 3 TFTP; kept by Close
    int m_nHandle = -1;   // -1: no stream open
    std::string m_strUrl;

    ~fileDownload();
};

}  // namespace ns_net
