#pragma once
#include <cstdint>
#include <string>

// The transfer library: HTTP(S), FTP and TFTP into files or as pull streams.

// Request record of the HTTP calls; a fixed layout shared with the library.
struct httpRequest {
    int32_t mode;
    char* url;       // 530-byte block, URL without user and password
    char* user;      // 128-byte block
    char* password;  // 128-byte block
    char* spare[3];
};
constexpr int kHttpUrlBlock = 530;
constexpr int kHttpCredBlock = 128;

struct transferResult {
    int32_t code;
    char message[256];
};

enum dlOption {
    DL_OPT_USER_AGENT = 0,
    DL_OPT_TRUST_DIR = 1,
    DL_OPT_SERVER_CERT = 2,
    DL_OPT_SSL_METHOD = 3,
    DL_OPT_TRUST_CERTS = 4,
    DL_OPT_REDIRECT_LIMIT = 5,
    DL_OPT_MAX_SIZE = 6,
    DL_OPT_TIMEOUT = 7,
    DL_OPT_IPV6 = 8,
    DL_OPT_BLOCK128 = 9,
    DL_OPT_CN_VALIDATION = 10,
    DL_OPT_TRUST_DIR_IN_USE = 11,
    DL_OPT_SERVER_CERT_IN_USE = 12,
    // Beyond the phone's own codes: a transfer slower than LOW_SPEED_LIMIT bytes per second
    // over LOW_SPEED_TIME seconds is aborted, and a whole-file transfer may take at most
    // MAX_TIME seconds (0: derived from the maximum size).
    DL_OPT_LOW_SPEED_LIMIT = 13,
    DL_OPT_LOW_SPEED_TIME = 14,
    DL_OPT_MAX_TIME = 15,
};

// While one lives on this thread, the transfers it starts may bring up to maxBytes (0: no
// limit) instead of the configured maximum size: ROM images are far larger than the
// configuration files that maximum is made for.
class dlSizeLimit {
public:
    explicit dlSizeLimit(long long maxBytes);
    ~dlSizeLimit();
    dlSizeLimit(const dlSizeLimit&) = delete;
    dlSizeLimit& operator=(const dlSizeLimit&) = delete;

private:
    long long m_nSaved;
};

// While one lives on this thread, whole-file receives digest what they write (MD5, handed
// over in dlAnswer::szMd5): only callers that need the digest pay for it.
class dlDigestWhileReceiving {
public:
    dlDigestWhileReceiving();
    ~dlDigestWhileReceiving();
    dlDigestWhileReceiving(const dlDigestWhileReceiving&) = delete;
    dlDigestWhileReceiving& operator=(const dlDigestWhileReceiving&) = delete;

private:
    bool m_bSaved;
};

// Validators of an HTTP answer (empty when the server gave none).
struct dlValidators {
    std::string strEtag;          // as the server sent it, quotes and W/ kept
    std::string strLastModified;  // the Last-Modified header's text
};

// While one lives on this thread, the HTTP(S)/FTP transfers it starts ask for the bytes from
// offset on: HTTP "Range: bytes=N-" with "If-Range" (the strong ETag, else the Last-Modified,
// of ifRange; without either no Range is sent: an unvalidated range could splice two files);
// FTP "REST N". TFTP ignores it; offset 0 asks nothing. Whole-file receives under one write
// the local file in place and keep what arrived when the transfer is cut, so that the next
// attempt can continue it; a resume the server refuses (416, REST refused or past the end)
// is asked again from 0 in the same call.
class dlResumeFrom {
public:
    dlResumeFrom(long long offset, dlValidators ifRange);
    ~dlResumeFrom();
    dlResumeFrom(const dlResumeFrom&) = delete;
    dlResumeFrom& operator=(const dlResumeFrom&) = delete;

private:
    bool m_bSavedActive;
    long long m_nSavedOffset;
    dlValidators m_savedIfRange;
};

// While one lives on this thread, HTTP(S) transfers send If-None-Match (ETag) and
// If-Modified-Since (Last-Modified) for whichever validator is non-empty.
class dlConditional {
public:
    explicit dlConditional(dlValidators validators);
    ~dlConditional();
    dlConditional(const dlConditional&) = delete;
    dlConditional& operator=(const dlConditional&) = delete;

private:
    bool m_bSavedActive;
    dlValidators m_saved;
};

// How the last transfer started on this thread was answered (reset when one starts).
struct dlAnswer {
    long nStatus = 0;            // HTTP or FTP response code of the final answer, 0 if none
    bool bResumed = false;       // the body continues at the asked offset (206 / REST accepted)
    bool bNotModified = false;   // 304 to a conditional request: no body, local file untouched
    long long nResumedAt = 0;    // the offset the body starts at (0 unless bResumed)
    long long nBodyBytes = 0;    // body bytes this transfer brought
    dlValidators validators;     // of the final answer
    // MD5 of the whole local file a successful whole-file receive wrote (the kept prefix of a
    // resume included), 32 lowercase hex digits; empty for streams, a 304 or when unknown.
    char szMd5[33] = {};
};
dlAnswer dl_last_answer();

int dl_config_init();
int dl_log_init(int level, int flags);
int dl_set_log_module_level(int module, int level);
int dl_set_option(int code, const void* value);

int dl_install_ca(const char* file);
int dl_install_ser_ca(const char* file);

int dl_http_recv_to_file(httpRequest* request, const char* localPath, char* work512, transferResult* result);
int dl_ftp_recv_to_file(const char* host, int port, const char* user, const char* password, const char* remotePath,
                        const char* localPath, transferResult* result);
int dl_tftp_recv_to_file(const char* host, int port, const char* remotePath, const char* localPath,
                         transferResult* result);

int dl_http_open(int* handle, httpRequest* request, char* work512, transferResult* result);
int dl_ftp_open(int* handle, const char* host, int port, const char* user, const char* password,
                const char* remotePath, transferResult* result);
int dl_tftp_open(int* handle, const char* host, int port, const char* remotePath, transferResult* result);
int dl_http_read(int handle, char* buffer, int size, transferResult* result);
int dl_ftp_read(int handle, char* buffer, int size, transferResult* result);
int dl_tftp_read(int handle, char* buffer, int size, transferResult* result);
int dl_http_close(int handle);
int dl_ftp_close(int handle);
int dl_tftp_close(int handle);
