// The transfer library over libcurl: whole-file transfers and pull streams for HTTP(S),
// FTP and TFTP, configured by dl_set_option.
#include "platform/files.h"
#include "platform/uniqueFd.h"
#include "platform/transfer.h"
#include "platform/clock.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <curl/curl.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/root.h"
#include "platform/transferConfig.h"

namespace {

constexpr int kKindHttp = 1;
constexpr int kKindFtp = 2;
constexpr int kKindTftp = 3;
constexpr long kRecvBuffer = 256 * 1024;
constexpr long kTftpBlock = 1468;  // fits an Ethernet frame; servers that refuse it get 512
constexpr size_t kMaxTextOption = 1024;

std::mutex g_configLock;
dlConfigSnapshot g_config;

void ensureCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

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


void fillResult(transferResult* result, int code, const std::string& message) {
    if (!result) return;
    result->code = code;
    std::snprintf(result->message, sizeof result->message, "%s", message.c_str());
}


// Where the bytes of a transfer go: a local file, or the buffer of the read in progress.
struct sink {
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
    bool writeFailed = false;
    int writeErrno = 0;
};

size_t onWrite(char* data, size_t size, size_t count, void* user) {
    sink& s = *static_cast<sink*>(user);
    size_t len = size * count;
    if (s.fd < 0 && s.room == 0) {
        // libcurl keeps this chunk and hands it over again once the next read resumes.
        s.paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    if (s.maxSize > 0 && s.total + static_cast<long long>(len) > s.maxSize) {
        s.tooLarge = true;
        return 0;
    }
    s.total += static_cast<long long>(len);
    if (s.fd >= 0) {
        if (fdWriteAll(s.fd, data, len)) return len;
        s.writeFailed = true;
        s.writeErrno = errno;
        return 0;
    }
    size_t n = std::min(len, s.room);
    std::memcpy(s.target, data, n);
    s.target += n;
    s.room -= n;
    s.filled += n;
    if (n < len) {
        s.pending.assign(data + n, data + len);
        s.pendingPos = 0;
    }
    return len;
}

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
};

// Aborts a transfer that brought no byte for the time-out; one that keeps flowing runs on.
// A server that drips a byte now and then is no stall, but too slow to wait for.
bool tooSlow(transfer& t, curl_off_t now, curl_off_t dlnow) {
    if (t.lowSpeedWindowUs <= 0) return false;
    if (now - t.windowStartUs < t.lowSpeedWindowUs) return false;
    curl_off_t need = t.lowSpeedBytes * (t.lowSpeedWindowUs / 1000000);
    if (dlnow - t.windowStartBytes < need) return true;
    t.windowStartUs = now;
    t.windowStartBytes = dlnow;
    return false;
}

int onProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
    transfer& t = *static_cast<transfer*>(user);
    if (platformStopRequested()) {
        t.stopped = true;
        return 1;
    }
    curl_off_t now = 0;
    curl_easy_getinfo(t.easy.get(), CURLINFO_TOTAL_TIME_T, &now);
    if (t.deadlineUs > 0 && now > t.deadlineUs) {
        t.overtime = true;
        return 1;
    }
    if (t.rebase) {
        t.windowStartUs = now;
        t.windowStartBytes = dlnow;
    }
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
    CURLUcode uc = CURLUE_OK;
    if (where.kind == kKindHttp) {
        uc = curl_url_set(u, CURLUPART_URL, where.urlText.c_str(), 0);
    } else {
        scheme = where.kind == kKindFtp ? "ftp" : "tftp";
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
        scheme = text ? text.get() : "";
        if (scheme != "http" && scheme != "https") {
            fillResult(result, CURLE_UNSUPPORTED_PROTOCOL, "not an HTTP or HTTPS URL");
            return false;
        }
    }
    return true;
}

long sslVersion(int method) {
    switch (method) {
        case 1: return CURL_SSLVERSION_TLSv1;
        case 2: return CURL_SSLVERSION_TLSv1_1;
        case 3: return CURL_SSLVERSION_TLSv1_2;
        case 4: return CURL_SSLVERSION_TLSv1_3;
        default: return CURL_SSLVERSION_DEFAULT;
    }
}

void setTls(CURL* c, const dlConfigSnapshot& cfg) {
    curl_easy_setopt(c, CURLOPT_SSLVERSION, sslVersion(cfg.sslMethod));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, cfg.trustCerts ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, cfg.cnValidation ? 2L : 0L);
    if (!cfg.trustDirInUse.empty()) {
        // Only the phone's own trust store counts, never the build host's bundle.
        curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(c, CURLOPT_CAPATH, phonePath(cfg.trustDirInUse).c_str());
    }
    if (!cfg.serverCertInUse.empty()) {
        std::string file = phonePath(cfg.serverCertInUse);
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
    t.stallLimitUs = static_cast<curl_off_t>(seconds) * 1000000;
    if (cfg.lowSpeedLimit > 0 && cfg.lowSpeedTime > 0) {
        t.lowSpeedBytes = cfg.lowSpeedLimit;
        t.lowSpeedWindowUs = static_cast<curl_off_t>(cfg.lowSpeedTime) * 1000000;
    }
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_IPRESOLVE, cfg.ipv6 ? CURL_IPRESOLVE_WHATEVER : CURL_IPRESOLVE_V4);
    if (cfg.maxSize > 0) curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(cfg.maxSize));
}

void setHttp(CURL* c, const dlConfigSnapshot& cfg) {
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    // A server may send the phone on only to another web server, never to a file or other protocol.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, cfg.redirectLimit > 0 ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(cfg.redirectLimit));
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_ANY);
    if (!cfg.userAgent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, cfg.userAgent.c_str());
}

thread_local long long t_sizeLimit = -1;  // -1: the configured maximum size

bool prepare(transfer& t, const location& where, transferResult* result) {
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
    dlConfigSnapshot cfg = dlCurrentConfig();
    if (t_sizeLimit >= 0) cfg.maxSize = t_sizeLimit;
    CURL* c = t.easy.get();
    curl_easy_setopt(c, CURLOPT_CURLU, t.url.get());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, scheme.c_str());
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
    if (where.kind == kKindHttp) {
        setHttp(c, cfg);
        setTls(c, cfg);
    } else {
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    }
    if (where.kind == kKindTftp) curl_easy_setopt(c, CURLOPT_TFTP_BLKSIZE, kTftpBlock);
    return true;
}

// The verdict on a finished transfer: 0, or -1 with the result filled.
int verdict(transfer& t, CURLcode rc, transferResult* result) {
    CURL* c = t.easy.get();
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
    long status = 0;
    if (t.kind == kKindHttp) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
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
    if (expected >= 0 && t.out.total != expected) {
        fillResult(result, CURLE_PARTIAL_FILE,
                   "transfer ended after " + std::to_string(t.out.total) + " of " + std::to_string(expected) + " bytes");
        return -1;
    }
    return 0;
}

// The longest a whole file may take: the setting, or the size cap at 32 KiB/s (at least
// ten minutes), so a server that keeps a trickle flowing cannot hold a run for ever.
int wholeFileSeconds(const dlConfigSnapshot& cfg) {
    if (cfg.maxTime > 0) return cfg.maxTime;
    long long derived = cfg.maxSize > 0 ? cfg.maxSize / (32 * 1024) : 0;
    return derived > 600 ? static_cast<int>(std::min<long long>(derived, 24 * 3600)) : 600;
}

// The body goes to a temporary file beside the target and replaces it only when the
// transfer succeeded: a failed or cut-short transfer leaves the previous file as it was
// and no partial file behind. Downloads land in "/tmp", which the run reads at once and a
// power cut clears on the phone, so only files elsewhere are synced before the rename.
int recvToFile(const location& where, const char* localPath, transferResult* result) {
    if (!localPath) {
        fillResult(result, CURLE_BAD_FUNCTION_ARGUMENT, "no local path");
        return -1;
    }
    transfer t;
    if (!prepare(t, where, result)) return -1;
    t.deadlineUs = static_cast<curl_off_t>(wholeFileSeconds(dlCurrentConfig())) * 1000000;
    fsReplacement file(localPath);
    if (!file.IsOpened()) {
        fillResult(result, CURLE_WRITE_ERROR, std::string("cannot open the local file: ") + std::strerror(errno));
        return -1;
    }
    t.out.fd = file.Fd();
    CURLcode rc = curl_easy_perform(t.easy.get());
    if (verdict(t, rc, result) != 0) return -1;
    const bool bTemporary = std::strncmp(localPath, "/tmp/", 5) == 0;
    if (!(bTemporary ? file.CommitUnsynced() : file.Commit())) {
        fillResult(result, CURLE_WRITE_ERROR, std::string("cannot write the local file: ") + std::strerror(errno));
        return -1;
    }
    return 0;
}

// A pull stream: the multi interface drives the transfer only while a read wants bytes,
// and pauses it in between, so memory stays at one read plus libcurl's buffers.
struct stream {
    transfer t;
    multiPtr multi;
    bool added = false;
    bool done = false;
    bool judged = false;
    bool opening = true;
    int result = 0;
    transferResult failure{};
    ~stream() {
        if (added) curl_multi_remove_handle(multi.get(), t.easy.get());
    }
};

void collect(stream& s) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(s.multi.get(), &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        s.done = true;
        s.result = verdict(s.t, msg->data.result, &s.failure);
        s.judged = true;
    }
}

void step(stream& s) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(s.multi.get(), &running);
    if (mc != CURLM_OK) {
        s.done = s.judged = true;
        s.result = -1;
        fillResult(&s.failure, CURLE_RECV_ERROR, curl_multi_strerror(mc));
        return;
    }
    collect(s);
    // Wait only while the open or the read still wants bytes; a paused transfer has nothing to wait for.
    bool wants = !s.t.out.paused && (s.opening || s.t.out.room > 0);
    if (!s.done && wants)
        curl_multi_poll(s.multi.get(), nullptr, 0, 1000, nullptr);
}

bool httpStatusOk(stream& s) {
    if (s.t.kind != kKindHttp) return true;
    long status = 0;
    curl_easy_getinfo(s.t.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status < 300) return true;
    fillResult(&s.failure, static_cast<int>(status), "HTTP status " + std::to_string(status));
    return false;
}

std::mutex g_streamLock;
std::map<int, std::shared_ptr<stream>> g_streams;
int g_nextHandle = 1;

// Opens the stream and runs it up to its first body bytes, so a refused file fails here.
int openStream(int* handle, const location& where, transferResult* result) {
    if (!handle) {
        fillResult(result, CURLE_BAD_FUNCTION_ARGUMENT, "no handle");
        return -1;
    }
    *handle = -1;
    auto s = std::make_shared<stream>();
    if (!prepare(s->t, where, result)) return -1;
    s->multi.reset(curl_multi_init());
    if (!s->multi || curl_multi_add_handle(s->multi.get(), s->t.easy.get()) != CURLM_OK) {
        fillResult(result, CURLE_OUT_OF_MEMORY, "out of memory");
        return -1;
    }
    s->added = true;
    while (!s->done && !s->t.out.paused) step(*s);
    s->opening = false;
    bool ok = s->done ? s->result == 0 : httpStatusOk(*s);
    if (!ok) {
        if (result) *result = s->failure;
        return -1;
    }
    std::lock_guard<std::mutex> lock(g_streamLock);
    int h = g_nextHandle;
    g_nextHandle = g_nextHandle == 0x7fffffff ? 1 : g_nextHandle + 1;
    g_streams[h] = std::move(s);
    *handle = h;
    return 0;
}

std::shared_ptr<stream> findStream(int handle) {
    std::lock_guard<std::mutex> lock(g_streamLock);
    auto it = g_streams.find(handle);
    return it == g_streams.end() ? nullptr : it->second;
}

int readStream(int handle, char* buffer, int size, transferResult* result) {
    std::shared_ptr<stream> s = findStream(handle);
    if (!s || !buffer || size <= 0) {
        fillResult(result, CURLE_BAD_FUNCTION_ARGUMENT, s ? "bad read arguments" : "no such stream");
        return -1;
    }
    sink& out = s->t.out;
    out.target = buffer;
    out.room = static_cast<size_t>(size);
    out.filled = 0;
    takePending(out);
    while (out.room > 0 && !s->done) {
        if (out.paused) {
            out.paused = false;
            s->t.rebase = true;
            curl_easy_pause(s->t.easy.get(), CURLPAUSE_CONT);
            continue;
        }
        step(*s);
    }
    out.target = nullptr;
    out.room = 0;
    if (out.filled > 0) return static_cast<int>(out.filled);
    if (s->done && s->result != 0) {
        if (result) *result = s->failure;
        return -1;
    }
    return 0;
}

}  // namespace

dlSizeLimit::dlSizeLimit(long long maxBytes) : m_nSaved(t_sizeLimit) { t_sizeLimit = maxBytes < 0 ? 0 : maxBytes; }
dlSizeLimit::~dlSizeLimit() { t_sizeLimit = m_nSaved; }

// The test seam (tests/support/testSeams.h) declares this; the product never calls it.
int dlSeamOpenStreams() {
    std::lock_guard<std::mutex> lock(g_streamLock);
    return static_cast<int>(g_streams.size());
}

namespace {

int closeStream(int handle) {
    std::shared_ptr<stream> s;
    {
        std::lock_guard<std::mutex> lock(g_streamLock);
        auto it = g_streams.find(handle);
        if (it == g_streams.end()) return -1;
        s = std::move(it->second);
        g_streams.erase(it);
    }
    return 0;
}

location httpLocation(const httpRequest* request) {
    location where;
    where.kind = kKindHttp;
    if (!request) return where;
    if (request->url) where.urlText.assign(request->url, strnlen(request->url, kHttpUrlBlock));
    if (request->user) where.user.assign(request->user, strnlen(request->user, kHttpCredBlock));
    if (request->password) where.password.assign(request->password, strnlen(request->password, kHttpCredBlock));
    return where;
}

location remoteLocation(int kind, const char* host, int port, const char* user, const char* password,
                        const char* path) {
    location where;
    where.kind = kind;
    where.host = host ? host : "";
    where.port = port;
    where.user = user ? user : "";
    where.password = password ? password : "";
    where.path = path ? path : "";
    return where;
}

bool checkHttp(const httpRequest* request, transferResult* result) {
    if (request && request->url) return true;
    fillResult(result, CURLE_BAD_FUNCTION_ARGUMENT, "no request");
    return false;
}

bool checkRemote(const char* host, int port, transferResult* result) {
    if (host && *host && port > 0 && port < 65536) return true;
    fillResult(result, CURLE_URL_MALFORMAT, "no host or bad port");
    return false;
}

template <typename T>
int setValue(T& field, T value) {
    std::lock_guard<std::mutex> lock(g_configLock);
    field = value;
    return 0;
}

int setText(std::string& field, const void* value) {
    const char* text = static_cast<const char*>(value);
    size_t len = strnlen(text, kMaxTextOption + 1);
    if (len > kMaxTextOption) return -1;
    return setValue(field, std::string(text, len));
}

}  // namespace

dlConfigSnapshot dlCurrentConfig() {
    std::lock_guard<std::mutex> lock(g_configLock);
    return g_config;
}

// The test seam (tests/support/testSeams.h) declares this; the product never calls it.
void dlSeamResetConfig() {
    std::lock_guard<std::mutex> lock(g_configLock);
    g_config = dlConfigSnapshot{};
}

int dl_config_init() {
    ensureCurl();
    return 0;
}

int dl_log_init(int level, int /*flags*/) { return setValue(g_config.logLevel, level); }

int dl_set_log_module_level(int module, int level) {
    if (module != 0 || level < 0 || level > 9) return -1;
    return setValue(g_config.logLevel, level);
}

int dl_set_option(int code, const void* value) {
    if (!value) return -1;
    auto number = [value] { return *static_cast<const int*>(value); };
    switch (code) {
        case DL_OPT_USER_AGENT: return setText(g_config.userAgent, value);
        case DL_OPT_TRUST_DIR: return setText(g_config.trustDir, value);
        case DL_OPT_SERVER_CERT: return setText(g_config.serverCert, value);
        case DL_OPT_TRUST_DIR_IN_USE: return setText(g_config.trustDirInUse, value);
        case DL_OPT_SERVER_CERT_IN_USE: return setText(g_config.serverCertInUse, value);
        case DL_OPT_SSL_METHOD: return number() < 0 || number() > 4 ? -1 : setValue(g_config.sslMethod, number());
        case DL_OPT_TRUST_CERTS: return setValue(g_config.trustCerts, number() ? 1 : 0);
        case DL_OPT_REDIRECT_LIMIT: return number() < 0 ? -1 : setValue(g_config.redirectLimit, number());
        case DL_OPT_MAX_SIZE:
            return number() < 0 ? -1 : setValue(g_config.maxSize, static_cast<long long>(number()));
        case DL_OPT_TIMEOUT: return number() <= 0 ? -1 : setValue(g_config.timeout, number());
        case DL_OPT_IPV6: return setValue(g_config.ipv6, number() ? 1 : 0);
        case DL_OPT_CN_VALIDATION: return setValue(g_config.cnValidation, number() ? 1 : 0);
        case DL_OPT_LOW_SPEED_LIMIT: return number() < 0 ? -1 : setValue(g_config.lowSpeedLimit, number());
        case DL_OPT_LOW_SPEED_TIME: return number() < 0 ? -1 : setValue(g_config.lowSpeedTime, number());
        case DL_OPT_MAX_TIME: return number() < 0 ? -1 : setValue(g_config.maxTime, number());
        case DL_OPT_BLOCK128: {
            std::lock_guard<std::mutex> lock(g_configLock);
            std::memcpy(g_config.block128, value, sizeof g_config.block128);
            return 0;
        }
        default: return -1;
    }
}

int dl_http_recv_to_file(httpRequest* request, const char* localPath, char* /*work512*/, transferResult* result) {
    if (!checkHttp(request, result)) return -1;
    return recvToFile(httpLocation(request), localPath, result);
}

int dl_ftp_recv_to_file(const char* host, int port, const char* user, const char* password, const char* remotePath,
                        const char* localPath, transferResult* result) {
    if (!checkRemote(host, port, result)) return -1;
    return recvToFile(remoteLocation(kKindFtp, host, port, user, password, remotePath), localPath, result);
}

int dl_tftp_recv_to_file(const char* host, int port, const char* remotePath, const char* localPath,
                         transferResult* result) {
    if (!checkRemote(host, port, result)) return -1;
    return recvToFile(remoteLocation(kKindTftp, host, port, nullptr, nullptr, remotePath), localPath, result);
}

int dl_http_open(int* handle, httpRequest* request, char* /*work512*/, transferResult* result) {
    if (handle) *handle = -1;
    if (!checkHttp(request, result)) return -1;
    return openStream(handle, httpLocation(request), result);
}

int dl_ftp_open(int* handle, const char* host, int port, const char* user, const char* password,
                const char* remotePath, transferResult* result) {
    if (handle) *handle = -1;
    if (!checkRemote(host, port, result)) return -1;
    return openStream(handle, remoteLocation(kKindFtp, host, port, user, password, remotePath), result);
}

int dl_tftp_open(int* handle, const char* host, int port, const char* remotePath, transferResult* result) {
    if (handle) *handle = -1;
    if (!checkRemote(host, port, result)) return -1;
    return openStream(handle, remoteLocation(kKindTftp, host, port, nullptr, nullptr, remotePath), result);
}

int dl_http_read(int handle, char* buffer, int size, transferResult* result) {
    return readStream(handle, buffer, size, result);
}
int dl_ftp_read(int handle, char* buffer, int size, transferResult* result) {
    return readStream(handle, buffer, size, result);
}
int dl_tftp_read(int handle, char* buffer, int size, transferResult* result) {
    return readStream(handle, buffer, size, result);
}
int dl_http_close(int handle) { return closeStream(handle); }
int dl_ftp_close(int handle) { return closeStream(handle); }
int dl_tftp_close(int handle) { return closeStream(handle); }
