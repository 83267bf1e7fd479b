// The libcurl side of the transfer library: the easy handle set up from the options, the
// write and progress watches, and the verdict on a finished transfer.
#include "platform/transferCurl.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <openssl/evp.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/root.h"
#include "platform/runStatus.h"
#include "platform/textUtil.h"
#include "platform/transferConfig.h"
#include "platform/uniqueFd.h"

using namespace dlCurl;

namespace dlCurl {

// Whichever thread starts a transfer first does the global set-up; others arriving meanwhile wait
// in call_once until it is complete, so no easy handle is made before it.
void ensureCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A caller that wants no details passes null. snprintf cuts a text longer than the message array
// and still terminates it.
void fillResult(transferResult* result, int code, const std::string& message) {
    if (!result) return;
    result->code = code;
    std::snprintf(result->message, sizeof result->message, "%s", message.c_str());
}

// errno is copied right after the failed write, before another call can overwrite it; verdict()
// later turns it into the message.
bool writeOut(sink& s, const char* data, size_t len) {
    if (fdWriteAll(s.fd, data, len)) return true;
    s.writeFailed = true;
    s.writeErrno = errno;
    return false;
}

// The batch is cleared even when the write failed, so its bytes are not tried again. clear() keeps
// the capacity for the next batch. onWrite flushes only full batches, so the tail of a file stays
// here until this is called once more after the transfer.
bool flushFile(sink& s) {
    if (s.unwritten.empty()) return true;
    const bool ok = writeOut(s, s.unwritten.data(), s.unwritten.size());
    s.unwritten.clear();
    return ok;
}

// Hands the reader what was left of an earlier chunk. With 16384 bytes pending and room for 10000,
// the first call copies 10000 and moves pendingPos; a second with room for 8000 copies the other
// 6384 and leaves room for 1616. The total is untouched, since onWrite counted the whole chunk on
// arrival.
void takePending(sink& s) {
    size_t left = s.pending.size() - s.pendingPos;
    size_t n = std::min(left, s.room);
    if (n == 0) return;
    std::memcpy(s.target, s.pending.data() + s.pendingPos, n);
    s.target += n;
    s.room -= n;
    s.filled += n;
    s.pendingPos += n;
    if (s.pendingPos == s.pending.size()) {
        s.pending.clear();
        s.pendingPos = 0;
    }
}

}  // namespace dlCurl

namespace {

constexpr long kRecvBuffer = 256 * 1024;
// 1468 bytes of data, 4 of TFTP header, 8 of UDP and 20 of IPv4 make exactly 1500.
constexpr long kTftpBlock = 1468;  // fits an Ethernet frame; servers that refuse it get 512
// libcurl hands a file over in pieces of at most 16 KiB, over TFTP one block: gathered into
// one write each, the system calls per byte fall by eight to ninety.
constexpr size_t kWriteBatch = 128 * 1024;

bool isSuccess(long status) { return status >= 200 && status < 300; }

// Any return other than len (or the pause code) makes libcurl abort with a bare write error, so
// the reason is left as a flag in the sink for verdict(). With a file open the bytes are gathered
// in unwritten; without one they go to the reader's target, the surplus to pending.
size_t onWrite(char* data, size_t size, size_t count, void* user) {
    sink& s = *static_cast<sink*>(user);
    size_t len = size * count;
    // The body of an error or a redirect not followed is no part of the file; its verdict fails.
    if (s.kind == kKindHttp && !isSuccess(s.heads.status)) return len;
    // FTP and TFTP have no header step here, so their first chunk settles where the file starts.
    // For HTTP this repeats the decision onHeader took.
    if (!decideStart(s)) return 0;
    // This must come before the size test and the counting: the same chunk arrives again after the
    // pause and would otherwise be counted twice.
    if (s.fd < 0 && s.room == 0) {
        // libcurl keeps this chunk and hands it over again once the next read resumes.
        s.paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    // The limit holds for the whole file, not just this answer. With a maximum of 1000 and a
    // resume at 600, 400 more bytes pass and 401 are refused. A server that sent the file from the
    // start leaves kept at 0.
    const long long kept = s.resumed ? s.askedOffset : 0;
    if (s.maxSize > 0 && kept + s.total + static_cast<long long>(len) > s.maxSize) {
        s.tooLarge = true;
        return 0;
    }
    // Counts bytes accepted, not bytes on disk: part of them may still wait in unwritten.
    s.total += static_cast<long long>(len);
    if (s.fd >= 0) {
        // A failing digest is dropped and the transfer goes on; endDigest then leaves the text
        // empty.
        if (s.md5 && EVP_DigestUpdate(s.md5.get(), data, len) != 1) s.md5.reset();
        // A piece that fills a batch by itself goes to the file as it is, without a copy.
        if (s.unwritten.empty() && len >= kWriteBatch) return writeOut(s, data, len) ? len : 0;
        // Pieces join behind those already held, which keeps the file in order; that is also why
        // the direct write above requires an empty batch. A batch may pass 128 KiB by part of a
        // piece: 120 KiB held plus 16 KiB goes out as one write of 136.
        if (s.unwritten.capacity() < kWriteBatch) s.unwritten.reserve(kWriteBatch);
        s.unwritten.insert(s.unwritten.end(), data, data + len);
        return s.unwritten.size() < kWriteBatch || flushFile(s) ? len : 0;
    }
    size_t n = std::min(len, s.room);
    std::memcpy(s.target, data, n);
    s.target += n;
    s.room -= n;
    s.filled += n;
    // assign replaces whatever pending held, so the reader has to drain it with takePending before
    // it gives libcurl new room.
    if (n < len) {
        s.pending.assign(data + n, data + len);
        s.pendingPos = 0;
    }
    return len;
}

constexpr size_t kMaxValidator = 512;

// A validator goes back into a header line: bounded, and nothing that could end the line.
bool usableValidator(const std::string& text) {
    if (text.empty() || text.size() > kMaxValidator) return false;
    // The unsigned type matters: as a signed char, a byte from 0x80 up would be negative and fail
    // the test for control characters. CR and LF are below 0x20.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

std::string validatorOrEmpty(const std::string& text) { return usableValidator(text) ? text : std::string(); }

// "bytes N-M/T": N, or -1.
long long rangeStartOf(const std::string& value) {
    // A value shorter than the prefix fails here, so the pointer past it is formed only when those
    // six characters exist.
    if (strncasecmp(value.c_str(), "bytes ", 6) != 0) return -1;
    const char* p = value.c_str() + 6;
    while (*p == ' ') ++p;
    if (*p < '0' || *p > '9') return -1;
    long long n = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        // Tested before multiplying: up to this bound, n * 10 + 9 still fits a long long.
        if (n > (LLONG_MAX - 9) / 10) return -1;
        n = n * 10 + (*p - '0');
    }
    // The dash must follow the digits directly: "bytes 500-999/1000" gives 500, "bytes 500/1000"
    // gives -1.
    return *p == '-' ? n : -1;
}

// The last of several equal headers wins, and an unusable validator clears an earlier good one.
// Lines without a colon are ignored.
void takeHeader(answerHeads& heads, const std::string& line) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) return;
    const std::string name = line.substr(0, colon);
    const std::string value = textTrim(line, colon + 1);
    if (strcasecmp(name.c_str(), "ETag") == 0)
        heads.etag = validatorOrEmpty(value);
    else if (strcasecmp(name.c_str(), "Last-Modified") == 0)
        heads.lastModified = validatorOrEmpty(value);
    else if (strcasecmp(name.c_str(), "Content-Range") == 0)
        heads.rangeStart = rangeStartOf(value);
    else if (strcasecmp(name.c_str(), "Date") == 0)
        heads.date = curl_getdate(value.c_str(), nullptr);
}

// A Last-Modified less than a second before the answer's Date is no validator: the file may
// change again within that second and still show the same time, so a later request would be
// told "not modified" (or a resume spliced) across the change.
void dropRecentLastModified(answerHeads& heads) {
    // Without a known Date there is nothing to compare, and the validator stays. An unreadable
    // Last-Modified, or one later than Date, is dropped below. With Date at 10:00:06, a file
    // changed at 10:00:05 keeps its validator; one changed at 10:00:06 loses it.
    if (heads.lastModified.empty() || heads.date < 0) return;
    const long long modified = curl_getdate(heads.lastModified.c_str(), nullptr);
    if (modified < 0 || heads.date - modified < 1) heads.lastModified.clear();
}

// libcurl calls this for each header line, and the data has no terminating zero, hence the string
// built with a length. A return other than len aborts the transfer.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    sink& s = *static_cast<sink*>(user);
    size_t len = size * count;
    if (s.kind != kKindHttp) return len;
    const std::string line = textTrim(std::string(data, len));
    if (textStartsWith(line, "HTTP/")) {
        // One transfer can bring several answers, such as a redirect or a 401 before the final
        // one. Each status line starts afresh, so an ETag of an earlier answer cannot stick to the
        // file.
        s.heads = answerHeads{};
        size_t space = line.find(' ');
        // "HTTP/1.1 206 Partial Content" and "HTTP/2 206" both give 206: the number is read after
        // the first space.
        if (space != std::string::npos) s.heads.status = std::atol(line.c_str() + space + 1);
        return len;
    }
    if (!line.empty()) {
        takeHeader(s.heads, line);
        return len;
    }
    // Date and Last-Modified may come in either order, so they are compared only at the blank line
    // that ends the headers.
    dropRecentLastModified(s.heads);
    // The end of a success's headers: the final answer. Its start is known before any body.
    if (isSuccess(s.heads.status) && !decideStart(s)) return 0;
    return len;
}

// The validator If-Range may carry: a strong ETag (a weak one may not), else Last-Modified.
const std::string* ifRangeValidator(const dlValidators& v) {
    // The returned pointer refers into v and is valid only as long as v is. Null means nothing can
    // prove the file unchanged, and setHttpAsk then asks for the whole file.
    if (usableValidator(v.strEtag) && v.strEtag.compare(0, 2, "W/") != 0) return &v.strEtag;
    if (usableValidator(v.strLastModified)) return &v.strLastModified;
    return nullptr;
}

bool appendHeader(slistPtr& list, const std::string& line) {
    // On failure curl_slist_append returns null and leaves the old list alone, still owned by
    // list. On success it returns the head, for a non-empty list the same pointer as before; it
    // must be released first, or reset would free the list just extended.
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (!grown) return false;
    (void)list.release();
    list.reset(grown);
    return true;
}

bool setHttpAsk(transfer& t) {
    CURL* c = t.easy.get();
    const askPlan& ask = t.ask;
    bool ok = true;
    // An offset without a usable validator is given up: no range is sent and askedOffset is not
    // set, so a 206 would be refused by decideStart.
    const std::string* by = ask.offset > 0 ? ifRangeValidator(ask.ifRange) : nullptr;
    if (by) {
        // An open range: offset 500 becomes "500-", everything from byte 500 on. libcurl copies
        // this string, so the temporary may go.
        curl_easy_setopt(c, CURLOPT_RANGE, (std::to_string(ask.offset) + "-").c_str());
        ok = appendHeader(t.headers, "If-Range: " + *by);
        t.out.askedOffset = ask.offset;
    }
    if (ask.conditional && usableValidator(ask.current.strEtag))
        ok = ok && appendHeader(t.headers, "If-None-Match: " + ask.current.strEtag);
    if (ask.conditional && usableValidator(ask.current.strLastModified))
        ok = ok && appendHeader(t.headers, "If-Modified-Since: " + ask.current.strLastModified);
    // libcurl does not copy the header list; t.headers has to live until the transfer is over.
    if (t.headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, t.headers.get());
    return ok;
}

// Aborts a transfer that brought no byte for the time-out; one that keeps flowing runs on.
// A server that drips a byte now and then is no stall, but too slow to wait for.
bool tooSlow(transfer& t, curl_off_t now, curl_off_t dlnow) {
    if (t.lowSpeedWindowUs <= 0) return false;
    // The windows follow one another rather than slide. At 1024 bytes/s over 30 s, each needs 30 *
    // 1024 = 30720 bytes; one that brought fewer ends the transfer, otherwise the next starts
    // here.
    if (now - t.windowStartUs < t.lowSpeedWindowUs) return false;
    curl_off_t need = t.lowSpeedBytes * (t.lowSpeedWindowUs / 1000000);
    if (dlnow - t.windowStartBytes < need) return true;
    t.windowStartUs = now;
    t.windowStartBytes = dlnow;
    return false;
}

// A non-zero return makes libcurl abort with the same code whatever the cause, so each exit first
// sets its own flag for verdict().
int onProgress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
    transfer& t = *static_cast<transfer*>(user);
    runStatus().bytes(dlnow, dltotal);
    if (platformStopRequested()) {
        t.stopped = true;
        return 1;
    }
    // All times here are microseconds on libcurl's own clock for this transfer, not wall-clock
    // time.
    curl_off_t now = 0;
    curl_easy_getinfo(t.easy.get(), CURLINFO_TOTAL_TIME_T, &now);
    if (t.deadlineUs > 0 && now > t.deadlineUs) {
        t.overtime = true;
        return 1;
    }
    // A set rebase starts the low-speed window and the stall clock anew at this call, so time
    // passed before it counts against neither.
    if (t.rebase) {
        t.windowStartUs = now;
        t.windowStartBytes = dlnow;
    }
    // The low-speed test runs only when bytes have arrived (or on a rebase). During complete
    // silence the stall limit below decides alone.
    if (t.rebase || dlnow != t.lastBytes) {
        t.rebase = false;
        t.lastBytes = dlnow;
        t.lastProgressUs = now;
        if (!tooSlow(t, now, dlnow)) return 0;
        t.tooSlow = true;
        return 1;
    }
    if (now - t.lastProgressUs <= t.stallLimitUs) return 0;
    t.stalled = true;
    return 1;
}

// The general text comes first, then the detail from the error buffer, without its line end so
// that the message stays on one line.
std::string errorText(CURLcode rc, const char* detail) {
    std::string text = curl_easy_strerror(rc);
    if (detail && *detail) {
        text += ": ";
        text += detail;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    }
    return text;
}

// Builds the URL handle; the transfer may use only the scheme it names.
bool buildUrl(transfer& t, const location& where, std::string& scheme, transferResult* result) {
    t.url.reset(curl_url());
    if (!t.url) {
        fillResult(result, CURLE_OUT_OF_MEMORY, "out of memory");
        return false;
    }
    CURLU* u = t.url.get();
    // uc keeps the first error: each later part is set only while it is still zero.
    CURLUcode uc = CURLUE_OK;
    if (where.kind == kKindHttp) {
        uc = curl_url_set(u, CURLUPART_URL, where.urlText.c_str(), 0);
    } else {
        scheme = where.kind == kKindFtp ? "ftp" : "tftp";
        // An IPv6 address needs brackets in a URL, or its colons would read as a port: "fe80::1"
        // becomes "[fe80::1]".
        std::string host = where.host.find(':') != std::string::npos ? "[" + where.host + "]" : where.host;
        std::string port = std::to_string(where.port);
        std::string path = where.path.empty() ? "/" : where.path;
        uc = curl_url_set(u, CURLUPART_SCHEME, scheme.c_str(), 0);
        if (!uc) uc = curl_url_set(u, CURLUPART_HOST, host.c_str(), 0);
        if (!uc) uc = curl_url_set(u, CURLUPART_PORT, port.c_str(), 0);
        if (!uc) uc = curl_url_set(u, CURLUPART_PATH, path.c_str(), 0);
    }
    if (uc) {
        fillResult(result, CURLE_URL_MALFORMAT, std::string("bad URL: ") + curl_url_strerror(uc));
        return false;
    }
    if (where.kind == kKindHttp) {
        char* raw = nullptr;
        curl_url_get(u, CURLUPART_SCHEME, &raw, 0);
        curlText text(raw);
        // If the scheme could not be read, raw is still null and the empty scheme is refused
        // below.
        scheme = text ? text.get() : "";
        if (scheme != "http" && scheme != "https") {
            fillResult(result, CURLE_UNSUPPORTED_PROTOCOL, "not an HTTP or HTTPS URL");
            return false;
        }
    }
    return true;
}

// These values set the lowest version accepted, not the only one: 3 allows TLS 1.2 and newer. Any
// number outside 1 to 4, including the default 0, leaves the choice to libcurl.
long sslVersion(int method) {
    switch (method) {
        case 1: return CURL_SSLVERSION_TLSv1;
        case 2: return CURL_SSLVERSION_TLSv1_1;
        case 3: return CURL_SSLVERSION_TLSv1_2;
        case 4: return CURL_SSLVERSION_TLSv1_3;
        default: return CURL_SSLVERSION_DEFAULT;
    }
}

// The check of the certificate chain and that of the host name are switched separately. For the
// host name libcurl wants 2 for on, not 1.
void setTls(CURL* c, const dlConfigSnapshot& cfg) {
    curl_easy_setopt(c, CURLOPT_SSLVERSION, sslVersion(cfg.sslMethod));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, cfg.trustCerts ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, cfg.cnValidation ? 2L : 0L);
    if (!cfg.trustDirInUse.empty()) {
        // Only the phone's own trust store counts, never the build host's bundle.
        curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
        // OpenSSL finds a CA in such a directory by the hash of its subject, so files need names
        // of the "<hash>.<n>" form that hashedName produces.
        curl_easy_setopt(c, CURLOPT_CAPATH, phonePath(cfg.trustDirInUse).c_str());
    }
    if (!cfg.serverCertInUse.empty()) {
        std::string file = phonePath(cfg.serverCertInUse);
        // A file without both certificate and key is passed over: the transfer goes on without a
        // client certificate instead of failing on it.
        if (dlUsableClientCert(file)) {
            curl_easy_setopt(c, CURLOPT_SSLCERT, file.c_str());
            curl_easy_setopt(c, CURLOPT_SSLKEY, file.c_str());
        }
    }
}

void setLimits(transfer& t, const dlConfigSnapshot& cfg) {
    CURL* c = t.easy.get();
    // The time-out bounds connecting and stalls; a long image that keeps flowing is never cut.
    long seconds = cfg.timeout > 0 ? cfg.timeout : 5;
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, seconds);
    // onProgress enforces this one; libcurl's own option above covers only the connecting phase.
    t.stallLimitUs = static_cast<curl_off_t>(seconds) * 1000000;
    if (cfg.lowSpeedLimit > 0 && cfg.lowSpeedTime > 0) {
        t.lowSpeedBytes = cfg.lowSpeedLimit;
        t.lowSpeedWindowUs = static_cast<curl_off_t>(cfg.lowSpeedTime) * 1000000;
    }
    // libcurl calls the progress function only with this set to 0; without it stop requests,
    // deadline, stall and low speed would go unnoticed.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_IPRESOLVE, cfg.ipv6 ? CURL_IPRESOLVE_WHATEVER : CURL_IPRESOLVE_V4);
    // Lets libcurl refuse at once a file announced as too large. onWrite still counts, for servers
    // that announce no size.
    if (cfg.maxSize > 0) curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(cfg.maxSize));
}

void setHttp(CURL* c, const dlConfigSnapshot& cfg) {
    // A status of 400 or above then ends as CURLE_HTTP_RETURNED_ERROR, which verdict() reports by
    // its HTTP status.
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    // A server may send the phone on only to another web server, never to a file or other protocol.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // libcurl reads a negative MAXREDIRS as unlimited, so following is switched off for zero and
    // below. A redirect then is the final answer, and verdict() fails it.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, cfg.redirectLimit > 0 ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(cfg.redirectLimit));
    // libcurl first asks without credentials and then picks a method the server offers, which
    // costs an extra answer before the file.
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_ANY);
    if (!cfg.userAgent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, cfg.userAgent.c_str());
}

// These options belong to the thread: the guard classes at the end of this file set them, and
// transfers started on the same thread pick them up. A value of 0 here means no limit at all.
thread_local long long t_sizeLimit = -1;  // -1: the configured maximum size
thread_local bool t_digestWanted = false;
thread_local bool t_resumeActive = false;
thread_local long long t_resumeOffset = 0;
thread_local dlValidators t_resumeIfRange;
thread_local bool t_conditionalActive = false;
thread_local dlValidators t_conditional;
thread_local dlAnswer t_answer;
// Tells which transfer t_answer belongs to. It is compared only, never followed, so it may outlive
// that transfer.
thread_local const transfer* t_answerOf = nullptr;

}  // namespace

namespace dlCurl {

// Takes copies, so a guard that ends later does not change a transfer already planned. inPlace is
// set even for a resume from offset 0.
askPlan currentAsk() {
    askPlan ask;
    ask.inPlace = t_resumeActive;
    ask.offset = t_resumeActive ? t_resumeOffset : 0;
    ask.ifRange = t_resumeIfRange;
    ask.conditional = t_conditionalActive;
    ask.current = t_conditional;
    return ask;
}

// libcurl receives the addresses of t, its sink and its error buffer, so t must stay where it is
// until the transfer is over. On false, result holds the reason.
bool prepare(transfer& t, const location& where, const askPlan& ask, transferResult* result) {
    // Cleared before anything can fail, so that a failed start does not leave the previous
    // transfer's answer to be read as its own.
    t_answer = dlAnswer{};
    t_answerOf = &t;
    if (platformStopRequested()) {
        fillResult(result, CURLE_ABORTED_BY_CALLBACK, "stopped: the service is shutting down");
        return false;
    }
    ensureCurl();
    std::string scheme;
    if (!buildUrl(t, where, scheme, result)) return false;
    t.easy.reset(curl_easy_init());
    if (!t.easy) {
        fillResult(result, CURLE_OUT_OF_MEMORY, "out of memory");
        return false;
    }
    t.kind = where.kind;
    t.out.kind = where.kind;
    t.ask = ask;
    dlConfigSnapshot cfg = dlCurrentConfig();
    // cfg is this call's own copy; the thread's limit changes no shared option. It must be in
    // place before setLimits and the sink read maxSize.
    if (t_sizeLimit >= 0) cfg.maxSize = t_sizeLimit;
    CURL* c = t.easy.get();
    curl_easy_setopt(c, CURLOPT_CURLU, t.url.get());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, scheme.c_str());
    // Keeps libcurl from using signals for time-outs, which would hit the whole process and not
    // just this thread.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // The phone talks to its servers directly; a proxy named by the environment must not divert it.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, t.error);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t.out);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kRecvBuffer);
    if (!where.user.empty()) {
        curl_easy_setopt(c, CURLOPT_USERNAME, where.user.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, where.password.c_str());
    }
    setLimits(t, cfg);
    t.out.maxSize = cfg.maxSize;
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t.out);
    if (where.kind == kKindHttp) {
        setHttp(c, cfg);
        setTls(c, cfg);
        if (!setHttpAsk(t)) {
            fillResult(result, CURLE_OUT_OF_MEMORY, "out of memory");
            return false;
        }
    } else {
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    }
    if (where.kind == kKindTftp) curl_easy_setopt(c, CURLOPT_TFTP_BLKSIZE, kTftpBlock);
    // TFTP cannot resume: an offset is ignored there, and decideStart begins the file at 0.
    if (where.kind == kKindFtp && ask.offset > 0) {
        curl_easy_setopt(c, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(ask.offset));
        t.out.askedOffset = ask.offset;
    }
    return true;
}

namespace {

// A resume keeps the first bytes of the file: they open its digest.
void digestPrefix(sink& s, off_t length) {
    // Needs a descriptor open for reading as well; otherwise pread fails and the digest is given
    // up, not the transfer.
    if (!s.md5) return;
    std::vector<unsigned char> buffer(64 * 1024);
    for (off_t done = 0; done < length;) {
        const size_t want = static_cast<size_t>(std::min<off_t>(length - done, static_cast<off_t>(buffer.size())));
        // pread leaves the file position alone, which decideStart has just set for the next write.
        // A prefix of 150000 bytes is read as 65536, 65536 and 18928; shorter reads simply take
        // more rounds.
        const ssize_t n = ::pread(s.fd, buffer.data(), want, done);
        if (n <= 0 || EVP_DigestUpdate(s.md5.get(), buffer.data(), static_cast<size_t>(n)) != 1) {
            s.md5.reset();
            return;
        }
        done += n;
    }
}

}  // namespace

// Runs its work once per sink and must do so before the first byte is stored: it settles whether
// the old bytes stay, cuts the file and sets the write position.
bool decideStart(sink& s) {
    if (s.decided) return !s.badRange;
    s.decided = true;
    if (s.kind == kKindHttp) {
        const bool partial = s.heads.status == 206;
        // A partial answer is taken only at the very byte asked for. Asked from 500, a range from
        // 500 continues the file; one from 0 or 600 would splice it wrongly, and a 206 without a
        // request for a range is refused too. A 200 means the whole file, written from 0.
        if (partial && (s.askedOffset == 0 || s.heads.rangeStart != s.askedOffset)) {
            s.badRange = true;
            return false;
        }
        s.resumed = partial;
    } else {
        // libcurl fails an FTP transfer whose REST was refused before any byte arrives.
        s.resumed = s.askedOffset > 0;
    }
    // A stream to a reader has no file to cut or position.
    if (s.fd < 0) return true;
    const off_t at = s.resumed ? static_cast<off_t>(s.askedOffset) : 0;
    // A truncation, even of an empty file to nothing, has ext4 start writing the whole file
    // back when it is closed (its guard for rewritten files): cut only what must go.
    struct stat st {};
    const bool sized = ::fstat(s.fd, &st) == 0 && (st.st_size == at || ::ftruncate(s.fd, at) == 0);
    if (sized && ::lseek(s.fd, at, SEEK_SET) == at) {
        // Must come before any new data is digested, as MD5 depends on the order of the bytes.
        if (at > 0) digestPrefix(s, at);
        return true;
    }
    s.writeFailed = true;
    s.writeErrno = errno;
    return false;
}

// Without a digest wanted, or when OpenSSL cannot provide one, md5 stays null and the later steps
// skip it.
void startDigest(sink& s) {
    s.md5.reset();
    if (!t_digestWanted) return;
    s.md5.reset(EVP_MD_CTX_new());
    if (s.md5 && EVP_DigestInit_ex(s.md5.get(), EVP_md5(), nullptr) != 1) s.md5.reset();
}

// Call it after the last byte and before noteAnswer, which reads md5Text. The text stays empty if
// the start was not decided, as after a 304, where no file content was received.
void endDigest(sink& s) {
    s.md5Text.clear();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!s.md5 || !s.decided || EVP_DigestFinal_ex(s.md5.get(), digest, &size) != 1) return;
    s.md5.reset();
    static const char kHex[] = "0123456789abcdef";
    // High half first: byte 0x3f gives "3f". The 16 bytes of an MD5 make 32 characters.
    for (unsigned int i = 0; i < size; ++i) {
        s.md5Text += kHex[digest[i] >> 4];
        s.md5Text += kHex[digest[i] & 15];
    }
}

// An empty file brings no call of onWrite, so over FTP or TFTP nothing would have cut the old
// contents; this does it. A 304 is no success here and leaves the file as it was.
void finishStart(transfer& t, CURLcode rc) {
    if (rc != CURLE_OK || t.out.decided) return;
    long status = 0;
    if (t.kind == kKindHttp) curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (t.kind != kKindHttp || isSuccess(status)) decideStart(t.out);
}

// True only if an offset was really sent. HTTP reports the refusal as status 416, FTP through
// libcurl's own codes; status stays 0 for FTP.
bool resumeRefused(const transfer& t, CURLcode rc) {
    if (t.out.askedOffset <= 0) return false;
    if (rc == CURLE_FTP_COULDNT_USE_REST || rc == CURLE_BAD_DOWNLOAD_RESUME) return true;
    long status = 0;
    if (t.kind == kKindHttp) curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    return status == 416;
}

void noteAnswer(const transfer& t) {
    dlAnswer a;
    curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &a.nStatus);
    // A resume counts only when the server granted it, so an offset asked for but answered with
    // the whole file gives false and nResumedAt 0.
    a.bResumed = t.out.decided && t.out.resumed && !t.out.badRange;
    a.nResumedAt = a.bResumed ? t.out.askedOffset : 0;
    a.bNotModified = t.kind == kKindHttp && t.ask.conditional && a.nStatus == 304;
    a.nBodyBytes = t.out.total;
    if (t.kind == kKindHttp) a.validators = {t.out.heads.etag, t.out.heads.lastModified};
    // 32 hex digits and the terminating zero make the 33 bytes.
    if (!a.bNotModified && t.out.md5Text.size() == 32) std::memcpy(a.szMd5, t.out.md5Text.c_str(), 33);
    t_answer = std::move(a);
    t_answerOf = &t;
}

void noteStreamBytes(const transfer& t) {
    // If another transfer was prepared or noted on this thread since, the answer is no longer this
    // one's and stays untouched.
    if (t_answerOf == &t) t_answer.nBodyBytes = t.out.total;
}

// The verdict on a finished transfer: 0, or -1 with the result filled.
int verdict(transfer& t, CURLcode rc, transferResult* result) {
    CURL* c = t.easy.get();
    // The flags set by the callbacks are read before rc, which for them says only that a write
    // failed or a callback aborted.
    if (t.out.tooLarge) {
        fillResult(result, CURLE_FILESIZE_EXCEEDED, "file larger than the maximum size");
        return -1;
    }
    if (t.stopped) {
        fillResult(result, CURLE_ABORTED_BY_CALLBACK, "stopped: the service is shutting down");
        return -1;
    }
    if (t.overtime) {
        fillResult(result, CURLE_OPERATION_TIMEDOUT,
                   "transfer took longer than " + std::to_string(t.deadlineUs / 1000000) + " s");
        return -1;
    }
    if (t.tooSlow) {
        fillResult(result, CURLE_OPERATION_TIMEDOUT,
                   "slower than " + std::to_string(t.lowSpeedBytes) + " bytes/s for " +
                       std::to_string(t.lowSpeedWindowUs / 1000000) + " s");
        return -1;
    }
    if (t.stalled) {
        fillResult(result, CURLE_OPERATION_TIMEDOUT,
                   "no data for " + std::to_string(t.stallLimitUs / 1000000) + " s");
        return -1;
    }
    if (t.out.writeFailed) {
        fillResult(result, CURLE_WRITE_ERROR, std::string("cannot write the local file: ") + std::strerror(t.out.writeErrno));
        return -1;
    }
    if (t.out.badRange) {
        fillResult(result, CURLE_RANGE_ERROR,
                   "partial answer from byte " + std::to_string(t.out.heads.rangeStart) + ", asked " +
                       std::to_string(t.out.askedOffset));
        return -1;
    }
    long status = 0;
    if (t.kind == kKindHttp) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // Must precede the status test below, which would fail a 304. One that nobody asked for does
    // fail there.
    if (rc == CURLE_OK && status == 304 && t.ask.conditional) return 0;
    // The result then carries the HTTP status as its code, not a libcurl code: 404 for a missing
    // file.
    if (rc == CURLE_HTTP_RETURNED_ERROR || (rc == CURLE_OK && t.kind == kKindHttp && (status < 200 || status >= 300))) {
        fillResult(result, static_cast<int>(status), "HTTP status " + std::to_string(status));
        return -1;
    }
    if (rc != CURLE_OK) {
        fillResult(result, rc, errorText(rc, t.error));
        return -1;
    }
    // TFTP has no end marker of its own beyond a short block; compare with the announced size.
    curl_off_t expected = -1;
    curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
    // The size is -1 when the server gave none, and the test is skipped. For a resumed HTTP
    // transfer both numbers cover only the rest: a file of 1000 bytes continued at 500 announces
    // 500 and must bring 500.
    if (expected >= 0 && t.out.total != expected) {
        fillResult(result, CURLE_PARTIAL_FILE,
                   "transfer ended after " + std::to_string(t.out.total) + " of " + std::to_string(expected) + " bytes");
        return -1;
    }
    return 0;
}

}  // namespace dlCurl

// The guards nest: each saves the value it finds and puts it back, so they must end in reverse
// order and on the thread that made them. A negative size becomes 0, no limit, because -1 would
// mean the configured maximum.
dlSizeLimit::dlSizeLimit(long long maxBytes) : m_nSaved(t_sizeLimit) { t_sizeLimit = maxBytes < 0 ? 0 : maxBytes; }
dlSizeLimit::~dlSizeLimit() { t_sizeLimit = m_nSaved; }

dlDigestWhileReceiving::dlDigestWhileReceiving() : m_bSaved(t_digestWanted) { t_digestWanted = true; }
dlDigestWhileReceiving::~dlDigestWhileReceiving() { t_digestWanted = m_bSaved; }

dlResumeFrom::dlResumeFrom(long long offset, dlValidators ifRange)
    : m_bSavedActive(t_resumeActive), m_nSavedOffset(t_resumeOffset), m_savedIfRange(std::move(t_resumeIfRange)) {
    t_resumeActive = true;
    // A negative offset counts as 0, which asks for the whole file.
    t_resumeOffset = offset < 0 ? 0 : offset;
    t_resumeIfRange = std::move(ifRange);
}

dlResumeFrom::~dlResumeFrom() {
    t_resumeActive = m_bSavedActive;
    t_resumeOffset = m_nSavedOffset;
    t_resumeIfRange = std::move(m_savedIfRange);
}

// The outer validators are moved out, not copied; the thread's variable is empty until the new
// ones are assigned below.
dlConditional::dlConditional(dlValidators validators)
    : m_bSavedActive(t_conditionalActive), m_saved(std::move(t_conditional)) {
    t_conditionalActive = true;
    t_conditional = std::move(validators);
}

dlConditional::~dlConditional() {
    t_conditionalActive = m_bSavedActive;
    t_conditional = std::move(m_saved);
}

// Returns a copy of the calling thread's answer; a transfer run on another thread does not show
// here.
dlAnswer dl_last_answer() { return t_answer; }
