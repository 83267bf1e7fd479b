#include "fileStream.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "log.h"
#include "net/netif.h"
#include "phoneFiles.h"
#include "platform/clock.h"
#include "platform/deviceLib.h"
#include "platform/root.h"
#include "platform/runStatus.h"
#include "platform/settings.h"
#include "platform/textUtil.h"
#include "runReport.h"
#include "sysutil.h"

namespace {

constexpr int kMaxComposedUrl = 529;
constexpr int kNetworkWaitSeconds = 30;
constexpr int kAttempts = 3;
constexpr int kHttpPiece = 4096;
constexpr int kPlainPiece = 512;
const char* const kMask = "******";

bool parsePort(const std::string& text, int& port) {
    if (text.empty()) {
        port = 0;
        return true;
    }
    long value = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
            port = 0;
            return false;
        }
        value = value * 10 + (c - '0');
        if (value > 65535) {  // no such port; keeps the record invalid
            port = 0;
            return false;
        }
    }
    port = static_cast<int>(value);
    return true;
}

void splitTail(netUrl& url, const std::string& tail) {
    size_t q = tail.find('?');
    if (q == std::string::npos) {
        url.path = tail;
        return;
    }
    url.path = tail.substr(0, q);
    std::string after = tail.substr(q + 1);
    size_t h = after.find('#');
    url.query = after.substr(0, h);
    if (h != std::string::npos) url.fragment = after.substr(h + 1);
}

bool parseHostPart(netUrl& url, const std::string& part) {
    std::string host, portText;
    bool hasPort = false;
    if (!part.empty() && part[0] == '[') {
        // "[address]" or "[address]:port", nothing else around the brackets.
        size_t rb = part.find(']');
        if (rb == std::string::npos || part.find('[', 1) < rb) return false;
        host = part.substr(1, rb - 1);
        hasPort = rb + 1 < part.size();
        if (hasPort && part[rb + 1] != ':') return false;
        if (hasPort) portText = part.substr(rb + 2);
    } else {
        size_t colon = part.find(':');
        host = part.substr(0, colon);
        hasPort = colon != std::string::npos;
        if (hasPort) portText = part.substr(colon + 1);
    }
    // A bracket anywhere else would not compose back to the same host.
    if (host.find_first_of("[]") != std::string::npos) return false;
    url.host = host;
    if (!hasPort) {
        url.port = -1;
        return true;
    }
    return parsePort(portText, url.port);
}

bool isKnownScheme(const std::string& scheme) {
    for (const char* s : {"http", "https", "tftp", "ftp"})
        if (strcasecmp(scheme.c_str(), s) == 0) return true;
    return false;
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

void setLocalFile(netUrl& url, const std::string& path) {
    url.scheme = "file";
    url.host = "127.0.0.1";
    url.port = -1;
    url.path = path;
}

enum class credentials { none, clear, masked };

// User and password go into the URL with the characters escaped that would end them
// early when it is read back ('/', '?', '#', a ':' in the user, and '%' itself);
// parseUrlText takes the escapes back out.
std::string escapeUserInfo(const std::string& text, bool user) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (c == '/' || c == '?' || c == '#' || c == '%' || (user && c == ':')) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string unescapeUserInfo(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        int high = i + 2 < text.size() && text[i] == '%' ? hexValue(text[i + 1]) : -1;
        int low = high >= 0 ? hexValue(text[i + 2]) : -1;
        if (low < 0) {
            out += text[i];
            continue;
        }
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

std::string compose(const netUrl& url, credentials shown) {
    if (!isValidUrl(url)) return "";
    std::string text = url.scheme + "://";
    if (shown != credentials::none && !url.user.empty()) {
        const std::string password =
            shown == credentials::masked && !url.password.empty() ? kMask : escapeUserInfo(url.password, false);
        text += escapeUserInfo(url.user, true) + ":" + password + "@";
    }
    // A local file has no host of its own ("file:///tmp/a.cfg"); a server on 127.0.0.1 keeps it.
    if (url.host.find(':') != std::string::npos)
        text += "[" + url.host + "]";
    else if (!(url.scheme == "file" && url.host == "127.0.0.1"))
        text += url.host;
    if (url.port != -1) text += ":" + std::to_string(url.port);
    text += url.path;
    // A fragment is read only after a '?': an empty query keeps its '?' in front of one.
    if (!url.query.empty() || !url.fragment.empty()) text += "?" + url.query;
    if (!url.fragment.empty()) text += "#" + url.fragment;
    return text;
}

// The record of one HTTP request: every block is released with it.
class requestRecord {
public:
    requestRecord() : m_pRequest(static_cast<httpRequest*>(std::calloc(1, sizeof(httpRequest)))) {}
    ~requestRecord() {
        if (!m_pRequest) return;
        freeBlock(m_pRequest->url, kHttpUrlBlock);
        freeBlock(m_pRequest->user, kHttpCredBlock);
        freeBlock(m_pRequest->password, kHttpCredBlock);
        for (char* spare : m_pRequest->spare) std::free(spare);
        std::free(m_pRequest);
    }
    requestRecord(const requestRecord&) = delete;
    requestRecord& operator=(const requestRecord&) = delete;
    httpRequest* get() const { return m_pRequest; }

private:
    // Credentials do not linger in freed memory.
    static void freeBlock(char* block, size_t size) {
        if (!block) return;
        explicit_bzero(block, size);
        std::free(block);
    }
    httpRequest* m_pRequest;
};

bool fillBlock(char*& block, size_t size, const std::string& text) {
    if (text.size() >= size) return false;
    if (!block) block = static_cast<char*>(std::calloc(1, size));
    if (!block) return false;
    std::memset(block, 0, size);
    std::memcpy(block, text.data(), text.size());
    return true;
}

// Waits up to 30 s for a usable local address, then goes on in any case.
void waitForNetwork(bool verbose) {
    std::string address;
    for (int n = 0; n < kNetworkWaitSeconds && !queryLocalIp(address); ++n) {
        if (verbose) ZLOG(LOG_LEVEL_INFO, "Network Fail, sleep 1S\n");
        kobSleep(1000);
    }
}

// The transfer of one scheme: its kind, the library's calls and what they log.
struct transferScheme {
    const char* name;
    int kind;         // fileDownload::m_nKind
    int defaultPort;  // -1: the library's own default
    int headPiece;    // largest read of readHead
    int (*open)(int* handle, const netUrl& url, int port, httpRequest* request, transferResult* result);
    int (*read)(int handle, char* buffer, int size, transferResult* result);
    int (*close)(int handle);
    int (*toFile)(const netUrl& url, int port, httpRequest* request, const char* local, transferResult* result);
    const char* openError;      // Open's message when the library refuses; nullptr: silent
    const char* headOpenError;  // readHead's message when the library refuses; nullptr: silent
    int headOpenFailed;         // what a refused readHead attempt counts as
    const char* headSize;       // readHead's report of the bytes read
    const char* headEmpty;      // readHead's message when nothing was read; nullptr: silent
};

int httpOpen(int* handle, const netUrl&, int, httpRequest* request, transferResult* result) {
    char work[512] = {0};
    return dl_http_open(handle, request, work, result);
}

int httpToFile(const netUrl&, int, httpRequest* request, const char* local, transferResult* result) {
    char work[512] = {0};
    return dl_http_recv_to_file(request, local, work, result);
}

int ftpOpen(int* handle, const netUrl& url, int port, httpRequest*, transferResult* result) {
    return dl_ftp_open(handle, url.host.c_str(), port, url.user.c_str(), url.password.c_str(), url.path.c_str(),
                       result);
}

int ftpToFile(const netUrl& url, int port, httpRequest*, const char* local, transferResult* result) {
    return dl_ftp_recv_to_file(url.host.c_str(), port, url.user.c_str(), url.password.c_str(), url.path.c_str(),
                               local, result);
}

int tftpOpen(int* handle, const netUrl& url, int port, httpRequest*, transferResult* result) {
    return dl_tftp_open(handle, url.host.c_str(), port, url.path.c_str(), result);
}

int tftpToFile(const netUrl& url, int port, httpRequest*, const char* local, transferResult* result) {
    return dl_tftp_recv_to_file(url.host.c_str(), port, url.path.c_str(), local, result);
}

const transferScheme kSchemes[] = {
    {"http", 1, -1, kHttpPiece, httpOpen, dl_http_read, dl_http_close, httpToFile, "http open Err, msg = %s\n",
     "http open err, msg = %s\n", 0, "download size=%d\n", nullptr},
    {"https", 1, -1, kHttpPiece, httpOpen, dl_http_read, dl_http_close, httpToFile, "http open Err, msg = %s\n",
     "http open err, msg = %s\n", 0, "download size=%d\n", nullptr},
    {"ftp", 2, 21, kPlainPiece, ftpOpen, dl_ftp_read, dl_ftp_close, ftpToFile, nullptr, nullptr, -1,
     "FTP download: %d bytes\n", "FTP Download Err, msg = %s\n"},
    {"tftp", 3, 69, kPlainPiece, tftpOpen, dl_tftp_read, dl_tftp_close, tftpToFile, nullptr,
     "tftp open Err, msg = %s\n", -1, "TFTP recv: %d bytes\n", "TFTP Download Err, msg = %s\n"},
};

const transferScheme* schemeOf(const netUrl& url) {
    for (const transferScheme& s : kSchemes)
        if (url.scheme == s.name) return &s;
    return nullptr;
}

const transferScheme* schemeOfKind(int kind) {
    for (const transferScheme& s : kSchemes)
        if (s.kind == kind) return &s;
    return nullptr;
}

int portOf(const netUrl& url, const transferScheme& scheme) { return url.port == -1 ? scheme.defaultPort : url.port; }


// The one back-off rule of the transfers that try more than once (downloadFile, readHead):
// before attempt n (counted from 0) wait 2 * n seconds, so 2 s and 4 s before the second
// and third attempts, and never after the last one.
void backOffBefore(int attempt) {
    if (attempt > 0) kobSleep(2000 * attempt);
}

// The whole-file download of one call: the attempts write "<target>.part", and each one
// after the first continues it from its size, with the validators of the answer that began
// it; the part replaces the target once an attempt completed it. A part left from before
// the call is no part of this file, and none is left behind.
class partialDownload {
public:
    explicit partialDownload(std::string target) : m_strTarget(std::move(target)), m_strPart(m_strTarget + ".part") {
        fsRemoveFile(m_strPart.c_str());
    }
    ~partialDownload() { fsRemoveFile(m_strPart.c_str()); }
    partialDownload(const partialDownload&) = delete;
    partialDownload& operator=(const partialDownload&) = delete;

    int attempt(const transferScheme& scheme, const netUrl& url, httpRequest* request, transferResult& result) {
        fsStatInfo info;
        // TFTP has no offset to start at.
        const long long have = scheme.kind != 3 && fsStat(m_strPart.c_str(), info, false) ? info.size : 0;
        int rc;
        {
            dlResumeFrom resume(have, m_partOf);
            rc = scheme.toFile(url, portOf(url, scheme), request, m_strPart.c_str(), &result);
        }
        const dlAnswer answer = dl_last_answer();
        if (answer.bResumed)
            ZLOG(LOG_LEVEL_INFO, "Resume [%s] at %lld\n", maskedUrl(url).c_str(), answer.nResumedAt);
        else if (answer.nStatus >= 200 && answer.nStatus < 300)
            m_partOf = answer.validators;  // this answer began the part anew
        m_bNotModified = rc == 0 && answer.bNotModified;
        return rc;
    }

    // Puts the completed part in the target's place; a 304 leaves the target as it was.
    bool finish() {
        if (m_bNotModified) return true;
        if (!fsRename(m_strPart.c_str(), m_strTarget.c_str())) {
            ZLOG(LOG_LEVEL_ERROR, "Write [%s] fail\n", m_strTarget.c_str());
            return false;
        }
        if (m_strTarget.compare(0, 5, "/tmp/") != 0) fsSyncParent(m_strTarget.c_str());
        return true;
    }

private:
    std::string m_strTarget;
    std::string m_strPart;
    dlValidators m_partOf;
    bool m_bNotModified = false;
};

void wipe(std::string& text) {
    if (!text.empty()) explicit_bzero(&text[0], text.size());
    text.clear();
}

}  // namespace

void storedCredentials(std::string& user, std::string& password) {
    user = sysGetRegString(kSystemIni, kAutopSection, "strUserName", "");
    password = sysGetRegString(kSystemIni, kAutopSection, "strPassword", "");
    // A stored password that does not decrypt is never sent as it is stored.
    if (!password.empty() && sysEnLockEnabled() && !sysDecryptPassword(password)) password.clear();
}

netUrl parseUrl(const std::string& text) {
    std::string copy = text;
    const char* mac = netGetMACText(0, 0);
    textReplaceAll(copy, "$mac", mac ? mac : "");
    netUrl url;
    parseUrlText(url, copy);
    return url;
}

bool parseUrlText(netUrl& url, const std::string& text) {
    url = netUrl{};
    if (!text.empty() && text[0] == '/') {
        setLocalFile(url, text);
        return true;
    }
    std::string rest = text;
    size_t sep = text.find("://");
    if (sep != std::string::npos) {
        std::string scheme = text.substr(0, sep);
        url.scheme = isKnownScheme(scheme) ? lower(scheme) : scheme;
        rest = text.substr(sep + 3);
        if (url.scheme == "file") {
            setLocalFile(url, rest);
            return true;
        }
    } else {
        url.scheme = "tftp";
    }
    size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    if (slash != std::string::npos) splitTail(url, rest.substr(slash));
    size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        std::string info = authority.substr(0, at);
        size_t colon = info.find(':');
        if (colon == std::string::npos) return false;
        url.user = unescapeUserInfo(info.substr(0, colon));
        url.password = unescapeUserInfo(info.substr(colon + 1));
        authority = authority.substr(at + 1);
    }
    return parseHostPart(url, authority);
}

bool isValidUrl(const netUrl& url) { return !url.scheme.empty() && !url.host.empty() && url.port != 0; }

bool isFilePath(const netUrl& url) { return !url.path.empty() && url.path.back() != '/'; }

bool isHttpUrl(const netUrl& url) {
    const transferScheme* scheme = schemeOf(url);
    return scheme && scheme->kind == 1;
}

std::string composeUrl(const netUrl& url) { return compose(url, credentials::clear); }

std::string maskedUrl(const netUrl& url) { return compose(url, credentials::masked); }

namespace {

// A file URL from a configuration file or a server reads only the phone's own files.
bool localSourceAllowed(const char* path) {
    if (localFileAllowed(path)) return true;
    ZLOG(LOG_LEVEL_ERROR, "Local file [%s] refused\n", path);
    return false;
}

}  // namespace

int copyLocalFile(const char* source, const char* destination) {
    if (!source || !destination) {
        ZLOG(LOG_LEVEL_WARNING, "Null pointer\n");
        return -1;
    }
    if (!localSourceAllowed(source)) return -1;
    // Like a download: the destination is replaced whole or stays as it was.
    fsCopyFailure failure = fsCopyFailure::none;
    if (fsCopyFileAtomic(source, destination, 0644, &failure)) return 0;
    if (failure == fsCopyFailure::sourceOpen)
        ZLOG(LOG_LEVEL_INFO, "Open Stream Failed : [path = %s]\n", source);
    else if (failure == fsCopyFailure::targetOpen)
        ZLOG(LOG_LEVEL_ERROR, "Open [%s] fail\n", destination);
    else
        ZLOG(LOG_LEVEL_ERROR, "Write [%s] fail\n", destination);
    return -1;
}

bool localUrlAllowed(const std::string& text) {
    const netUrl url = parseUrl(text);
    if (url.scheme != "file") return true;
    // A directory URL names the files below it.
    std::string path = url.path;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (localFileAllowed(path)) return true;
    ZLOG(LOG_LEVEL_ERROR, "Local file [%s] refused\n", url.path.c_str());
    return false;
}

namespace ns_net {

bool localStream::Open(const char* path) {
    if (!path) {
        ZLOG(LOG_LEVEL_WARNING, "Null pointer\n");
        return false;
    }
    if (!localSourceAllowed(path)) return false;
    if (chFileStdio::Open(path, "rb")) return true;
    ZLOG(LOG_LEVEL_INFO, "Open Stream Failed : [path = %s]\n", path);
    return false;
}

size_t localStream::Read(void* buffer, size_t size, size_t count) { return chFileStdio::Read(buffer, size, count); }

bool localStream::Close() { return chFileStdio::Close(); }

localStream::~localStream() { chFileStdio::Close(); }

fileDownload::~fileDownload() {
    // Streams live in the transfer library until closed.
    Close();
}

bool fileDownload::makeRequest(const netUrl& url, httpRequest* request) {
    if (!request) {
        ZLOG(LOG_LEVEL_ERROR, "destURL is Null!\n");
        return false;
    }
    std::string composed = composeUrl(url);
    if (composed.size() > static_cast<size_t>(kMaxComposedUrl)) {
        ZLOG(LOG_LEVEL_ERROR, "Url length > 512\n");
        return false;
    }
    if (isHttpUrl(url)) {
        request->mode = 0;
        std::string user = url.user;
        std::string password = url.password;
        if (user.empty()) storedCredentials(user, password);
        // Cut credentials would only fail at the server; refuse them here instead.
        bool ok = fillBlock(request->url, kHttpUrlBlock, compose(url, credentials::none));
        bool fits = ok && fillBlock(request->user, kHttpCredBlock, user) &&
                    fillBlock(request->password, kHttpCredBlock, password);
        wipe(password);
        if (!ok) {
            ZLOG(LOG_LEVEL_ERROR, "Malloc URL Failed!\n");
            return false;
        }
        if (!fits) {
            ZLOG(LOG_LEVEL_ERROR, "User name or password too long\n");
            return false;
        }
    }
    m_strUrl = composed;
    return true;
}

bool fileDownload::downloadFile(const netUrl& url, const char* localPath) {
    if (!localPath) {
        ZLOG(LOG_LEVEL_WARNING, "Null pointer\n");
        return false;
    }
    requestRecord request;
    if (!request.get()) {
        ZLOG(LOG_LEVEL_ERROR, "Malloc URL Failed!\n");
        return false;
    }
    if (!makeRequest(url, request.get())) return false;
    const std::string local = localPath;
    const transferScheme* scheme = schemeOf(url);
    const int64_t startedMs = platformClock().monotonicMs();
    partialDownload part(local);
    bool stored = false;
    for (int n = 0; n < kAttempts && !stored; ++n) {
        backOffBefore(n);
        if (n > 0) runStatus().attempt(n + 1);
        waitForNetwork(false);
        transferResult result{};
        int rc = -1;
        if (scheme)
            rc = part.attempt(*scheme, url, request.get(), result);
        else if (url.scheme == "file")
            rc = copyLocalFile(url.path.c_str(), local.c_str());
        stored = rc == 0;
        if (!stored && scheme)
            ZLOG(LOG_LEVEL_ERROR, "%s to file failed, code = %d, msg = %s, cout = %d\n", url.scheme.c_str(), result.code,
                 result.message, n);
    }
    if (stored && scheme) stored = part.finish();
    m_strUrl = composeUrl(url);
    currentRun().Fetched(url, local.c_str(), stored, startedMs);
    if (stored) {
        ZLOG(LOG_LEVEL_INFO, "download file success!!\n");
        return true;
    }
    ZLOG(LOG_LEVEL_INFO, "download file fail!!\n");
    return false;
}

bool fileDownload::Open() {
    // A stream opened before is given up first, so reopening leaks nothing.
    Close();
    waitForNetwork(true);
    netUrl url = parseUrl(m_strUrl);
    const transferScheme* scheme = schemeOf(url);
    if (!scheme) {
        m_nKind = 0;
        ZLOG(LOG_LEVEL_ERROR, "URL Protocol ERR\n");
        return false;
    }
    m_nKind = scheme->kind;
    requestRecord request;
    if (!request.get()) {
        ZLOG(LOG_LEVEL_ERROR, "Malloc URL Failed!\n");
        return false;
    }
    if (scheme->kind == 1 && !makeRequest(url, request.get())) return false;
    transferResult result{};
    int handle = -1;
    if (scheme->open(&handle, url, portOf(url, *scheme), request.get(), &result) < 0) {
        if (scheme->openError) ZLOG(LOG_LEVEL_ERROR, scheme->openError, result.message);
        return false;
    }
    m_nHandle = handle;
    return true;
}

int fileDownload::Read(char* buffer, int size) {
    if (!buffer) return 0;
    const transferScheme* scheme = schemeOfKind(m_nKind);
    if (!scheme) {
        ZLOG(LOG_LEVEL_ERROR, "download type err = %d\n", m_nKind);
        return -1;
    }
    transferResult scratch{};
    return scheme->read(m_nHandle, buffer, size, &scratch);
}

bool fileDownload::Close() {
    if (m_nHandle == -1) return true;
    const transferScheme* scheme = schemeOfKind(m_nKind);
    if (!scheme) {
        ZLOG(LOG_LEVEL_ERROR, "download type err = %d\n", m_nKind);
        return false;
    }
    scheme->close(m_nHandle);
    // A closed handle may be given to the next stream; it is never closed twice.
    m_nHandle = -1;
    return true;
}

namespace {

// Reads up to count bytes of an open stream in pieces; returns the total or the last
// non-positive read when nothing came.
int readPieces(const transferScheme& scheme, int handle, char* buffer, int count) {
    int total = 0;
    transferResult scratch{};
    while (total < count) {
        int n = scheme.read(handle, buffer + total, std::min(count - total, scheme.headPiece), &scratch);
        if (n <= 0) return total > 0 ? total : n;
        total += n;
    }
    return total;
}

// One attempt of readHead: its own stream, closed before it returns.
int readHeadOnce(const transferScheme& scheme, const netUrl& url, httpRequest* request, char* buffer, int count) {
    int handle = -1;
    transferResult result{};
    if (scheme.open(&handle, url, portOf(url, scheme), request, &result) < 0) {
        if (scheme.headOpenError) ZLOG(LOG_LEVEL_ERROR, scheme.headOpenError, result.message);
        return scheme.headOpenFailed;
    }
    int total = readPieces(scheme, handle, buffer, count);
    // An HTTP attempt counts what it read; a failed one is 0.
    if (scheme.kind == 1) total = std::max(0, total);
    ZLOG(LOG_LEVEL_INFO, scheme.headSize, total);
    scheme.close(handle);
    if (total <= 0 && scheme.headEmpty) ZLOG(LOG_LEVEL_ERROR, scheme.headEmpty, result.message);
    return total;
}

}  // namespace

int fileDownload::readHead(char* buffer, int count) {
    if (!buffer || count <= 0) {
        ZLOG(LOG_LEVEL_WARNING, "Null pointer\n");
        return 0;
    }
    netUrl url = parseUrl(m_strUrl);
    if (!isValidUrl(url)) {
        ZLOG(LOG_LEVEL_INFO, "Invalid URL\n");
        return 0;
    }
    requestRecord request;
    if (!request.get()) {
        ZLOG(LOG_LEVEL_ERROR, "Malloc URL Failed!\n");
        return 0;
    }
    if (!makeRequest(url, request.get())) return 0;
    const transferScheme* scheme = schemeOf(url);
    int got = 0;
    for (int n = 0; n < kAttempts && got <= 0; ++n) {
        backOffBefore(n);
        waitForNetwork(true);
        if (scheme)
            got = readHeadOnce(*scheme, url, request.get(), buffer, count);
        else
            ZLOG(LOG_LEVEL_ERROR, "URL Protocol ERR:%s\n", maskedUrl(url).c_str());
    }
    // A failed read is 0, never a negative count.
    return std::max(got, 0);
}

}  // namespace ns_net
