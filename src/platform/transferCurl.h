#pragma once
// The libcurl side of the transfer library, shared by its whole-file transfers and pull
// streams: one easy handle set up from the current options, and the verdict on its end.
#include <cstddef>
#include <curl/curl.h>
#include <openssl/evp.h>
#include <memory>
#include <string>
#include <vector>

#include "platform/transfer.h"

namespace dlCurl {

constexpr int kKindHttp = 1;
constexpr int kKindFtp = 2;
constexpr int kKindTftp = 3;

struct easyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct multiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct urlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct curlTextDeleter {
    void operator()(char* p) const { curl_free(p); }
};
using easyPtr = std::unique_ptr<CURL, easyDeleter>;
using multiPtr = std::unique_ptr<CURLM, multiDeleter>;
using urlPtr = std::unique_ptr<CURLU, urlDeleter>;
using curlText = std::unique_ptr<char, curlTextDeleter>;
struct slistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using slistPtr = std::unique_ptr<curl_slist, slistDeleter>;
struct mdDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using mdPtr = std::unique_ptr<EVP_MD_CTX, mdDeleter>;

// What a transfer asks beyond the file: a resume offset with its If-Range validators, and
// the validators of a conditional request. From the thread's dlResumeFrom / dlConditional.
struct askPlan {
    bool inPlace = false;     // a whole file is written in place and kept when cut
    long long offset = 0;
    dlValidators ifRange;
    bool conditional = false;
    dlValidators current;
};
askPlan currentAsk();

// The header lines of the answer in progress; each status line starts a new answer, so
// what is left at the end belongs to the final one.
struct answerHeads {
    long status = 0;
    std::string etag;
    std::string lastModified;
    long long rangeStart = -1;  // first byte of Content-Range, -1 without one
    long long date = -1;        // the answer's Date, seconds since the epoch, -1 without one
};


// Where the bytes of a transfer go: a local file, or the buffer of the read in progress.
struct sink {
    int kind = 0;
    int fd = -1;
    char* target = nullptr;
    size_t room = 0;
    size_t filled = 0;
    std::vector<char> pending;  // tail of a chunk the current read had no room for
    size_t pendingPos = 0;
    bool paused = false;
    long long total = 0;
    long long maxSize = 0;
    bool tooLarge = false;
    std::vector<char> unwritten;  // file bytes held back for one larger write
    bool writeFailed = false;
    int writeErrno = 0;
    // Where the body starts: decided once, when the final answer's headers are known
    // (HTTP) or at the first body bytes (FTP, TFTP).
    answerHeads heads;
    long long askedOffset = 0;  // what the request asked for (0: nothing)
    bool decided = false;
    bool resumed = false;
    bool badRange = false;      // a partial answer that does not start at the asked offset
    // MD5 of the local file as it is written (whole-file receives); reset on any failure.
    mdPtr md5;
    std::string md5Text;
};

// Writes what the sink holds back to its file; false, with the failure noted, when it cannot.
// A whole-file receive calls it once its transfer ended, well or not: what arrived stays.
bool flushFile(sink& s);

// Hands the tail of a chunk kept from an earlier read to the read in progress.
void takePending(sink& s);

// What to fetch: an HTTP(S) URL text, or the parts of an FTP/TFTP location.
struct location {
    int kind = 0;
    std::string urlText;
    std::string host;
    int port = -1;
    std::string path;
    std::string user;
    std::string password;
};

struct transfer {
    int kind = 0;
    urlPtr url;
    easyPtr easy;
    sink out;
    char error[CURL_ERROR_SIZE] = {};
    // Stall watch, in libcurl's own transfer time.
    curl_off_t stallLimitUs = 0;
    curl_off_t lastBytes = -1;
    curl_off_t lastProgressUs = 0;
    bool rebase = true;  // set when a paused stream resumes: the pause is no stall
    bool stalled = false;
    // Low-speed watch: bytes since the window began, which a pause starts anew.
    curl_off_t lowSpeedBytes = 0;  // bytes per second
    curl_off_t lowSpeedWindowUs = 0;
    curl_off_t windowStartUs = 0;
    curl_off_t windowStartBytes = 0;
    bool tooSlow = false;
    curl_off_t deadlineUs = 0;  // 0: none
    bool overtime = false;
    bool stopped = false;
    askPlan ask;
    slistPtr headers;  // the request's own header lines, alive while it runs
};

void ensureCurl();
void fillResult(transferResult* result, int code, const std::string& message);
// Sets the easy handle up for where; false with the result filled when it cannot.
// The thread's answer is reset here.
bool prepare(transfer& t, const location& where, const askPlan& ask, transferResult* result);
// Decides where the body starts (see sink); false when the answer is unusable.
bool decideStart(sink& s);
// Starts the digest of the local file a whole-file receive writes into fd.
void startDigest(sink& s);
// Ends it into s.md5Text (empty when it failed or nothing was decided).
void endDigest(sink& s);
// The start of a transfer that ended well with no body byte (an empty file, an FTP file
// already whole), decided after the fact.
void finishStart(transfer& t, CURLcode rc);
// True when the failed transfer asked for an offset that the server refused as such.
bool resumeRefused(const transfer& t, CURLcode rc);
// Records how the transfer was answered as the thread's last answer.
void noteAnswer(const transfer& t);
// Counts body bytes read later from a stream into its answer, when it is still the last.
void noteStreamBytes(const transfer& t);
// The verdict on a finished transfer: 0, or -1 with the result filled.
int verdict(transfer& t, CURLcode rc, transferResult* result);

}  // namespace dlCurl
