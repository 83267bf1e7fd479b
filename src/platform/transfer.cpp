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
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/pathBeneath.h"
#include "platform/root.h"
#include "platform/transferConfig.h"
#include "platform/transferCurl.h"

using namespace dlCurl;

namespace {

// Longest option text in bytes; setText refuses anything longer instead of cutting it.
constexpr size_t kMaxTextOption = 1024;

// Guards g_config. Setters write under it and dlCurrentConfig() copies under it, so a transfer
// works from a snapshot and never holds the lock while it runs.
std::mutex g_configLock;
dlConfigSnapshot g_config;

// The longest a whole file may take: the setting, or the size cap at 32 KiB/s (at least
// ten minutes), so a server that keeps a trickle flowing cannot hold a run for ever.
int wholeFileSeconds(const dlConfigSnapshot& cfg) {
    // An explicit limit is taken as it is, without the floor or the ceiling below.
    if (cfg.maxTime > 0) return cfg.maxTime;
    long long derived = cfg.maxSize > 0 ? cfg.maxSize / (32 * 1024) : 0;
    // A cap of 10 MiB gives 320 s and is raised to 600; 64 MiB gives 2048 s and stays. The ceiling
    // of one day also keeps the cast within int.
    return derived > 600 ? static_cast<int>(std::min<long long>(derived, 24 * 3600)) : 600;
}

// Whole files land in "/tmp", which the run reads at once and a power cut clears on the
// phone, so only files elsewhere are synced.
bool isTemporary(const char* localPath) { return std::strncmp(localPath, "/tmp/", 5) == 0; }

// Runs one whole-file transfer into fd; the verdict, with the thread's answer noted.
int runToFd(const location& where, int fd, const askPlan& ask, transferResult* result, transfer& t,
            CURLcode& rc) {
    // A transfer that cannot be prepared returns before the descriptor is handed over, so the file
    // is not touched.
    if (!prepare(t, where, ask, result)) return -1;
    // Seconds become microseconds. The cast comes before the multiplication because one day is
    // 86,400,000,000, too large for a 32-bit int.
    t.deadlineUs = static_cast<curl_off_t>(wholeFileSeconds(dlCurrentConfig())) * 1000000;
    t.out.fd = fd;
    startDigest(t.out);
    rc = curl_easy_perform(t.easy.get());
    // The order matters: the sink is flushed before the outcome is judged, and the digest is
    // finished only for a verdict of 0. noteAnswer() runs last and on failure too, because both
    // callers read dl_last_answer() after a success.
    flushFile(t.out);
    finishStart(t, rc);
    const int v = verdict(t, rc, result);
    if (v == 0) endDigest(t.out);
    noteAnswer(t);
    return v;
}

// The body goes to a temporary file beside the target and replaces it only when the
// transfer succeeded: a failed or cut-short transfer leaves the previous file as it was
// and no partial file behind; so does a 304.
int recvReplacing(const location& where, const char* localPath, const askPlan& ask, transferResult* result) {
    fsReplacement file(localPath);
    if (!file.IsOpened()) {
        fillResult(result, CURLE_WRITE_ERROR, std::string("cannot open the local file: ") + std::strerror(errno));
        return -1;
    }
    transfer t;
    CURLcode rc = CURLE_OK;
    if (runToFd(where, file.Fd(), ask, result, t, rc) != 0) return -1;
    // A 304 passes the verdict but brings no body. Committing here would put an empty file in
    // place of the good one.
    if (dl_last_answer().bNotModified) return 0;
    if (!(isTemporary(localPath) ? file.CommitUnsynced() : file.Commit())) {
        fillResult(result, CURLE_WRITE_ERROR, std::string("cannot write the local file: ") + std::strerror(errno));
        return -1;
    }
    return 0;
}

// The file itself, opened beneath the root without following a link, and not truncated:
// the answer decides what of it stays.
struct inPlaceFile {
    std::string leaf;  // before dir: the parent's open fills it
    uniqueFd dir;
    uniqueFd fd;
    bool created = false;

    // The first open has no O_CREAT, so it tells an existing file from a missing one. Only ENOENT
    // leads to the second; any other error, such as a link refused by O_NOFOLLOW, leaves fd
    // invalid for the caller to report. O_EXCL makes the second open fail if somebody else created
    // the file in between, so created is true only for a file made here.
    explicit inPlaceFile(const char* localPath) : dir(pbOpenParent(localPath, leaf)) {
        if (!dir.valid()) return;
        const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC;  // read: a resume digests the kept prefix
        fd.reset(::openat(dir.get(), leaf.c_str(), flags));
        if (fd.valid() || errno != ENOENT) return;
        fd.reset(::openat(dir.get(), leaf.c_str(), flags | O_CREAT | O_EXCL, 0644));
        created = fd.valid();
    }
    // A 304 leaves no file where there was none.
    void dropIfCreated() {
        // A file that existed before the call is never removed, even when the answer was a 304.
        if (created) ::unlinkat(dir.get(), leaf.c_str(), 0);
    }
};

// Written in place: what arrived before a cut stays for the next attempt to continue.
int recvInPlace(const location& where, const char* localPath, askPlan ask, transferResult* result) {
    // ask is taken by value because the offset may be lowered to 0 here without changing the
    // caller's plan.
    inPlaceFile file(localPath);
    const uniqueFd& fd = file.fd;
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
        fillResult(result, CURLE_WRITE_ERROR, std::string("cannot open the local file: ") + std::strerror(errno));
        return -1;
    }
    // Never continue past what the file holds: the gap would be a hole of zeros.
    if (ask.offset > st.st_size) ask.offset = 0;
    // At most two attempts. With 1000 bytes on disk an asked offset of 1500 has already become 0,
    // while 1000 is still tried; if the server refuses that resume, the second round fetches from
    // 0. A failure in the second round is final.
    for (int round = 0; round < 2; ++round) {
        // Each round builds a new transfer, so nothing of the refused attempt carries over into
        // the next.
        transfer t;
        CURLcode rc = CURLE_OK;
        int v = runToFd(where, fd.get(), ask, result, t, rc);
        if (v != 0 && round == 0 && resumeRefused(t, rc)) {
            ask.offset = 0;
            // Wipes the refusal that the first round recorded; otherwise a successful second round
            // would return 0 with an old error in result.
            if (result) *result = transferResult{};
            continue;
        }
        if (v != 0) return -1;
        if (dl_last_answer().bNotModified) {
            file.dropIfCreated();
            return 0;
        }
        // Outside /tmp, success is reported only once the data has been synced. If the sync fails
        // the call fails, though the bytes stay in the file.
        if (!isTemporary(localPath) && !fsSyncFd(fd.get())) {
            fillResult(result, CURLE_WRITE_ERROR, std::string("cannot write the local file: ") + std::strerror(errno));
            return -1;
        }
        return 0;
    }
    return -1;
}

int recvToFile(const location& where, const char* localPath, transferResult* result) {
    if (!localPath) {
        fillResult(result, CURLE_BAD_FUNCTION_ARGUMENT, "no local path");
        return -1;
    }
    // The plan is read once and handed down. inPlace chooses between keeping a partial file that
    // can be continued and replacing the file only when complete.
    const askPlan ask = currentAsk();
    return ask.inPlace ? recvInPlace(where, localPath, ask, result) : recvReplacing(where, localPath, ask, result);
}

// A pull stream: the multi interface drives the transfer only while a read wants bytes,
// and pauses it in between, so memory stays at one read plus libcurl's buffers.
struct stream {
    transfer t;
    multiPtr multi;
    bool added = false;
    // Set when the transfer ended, well or badly; result and rc have a meaning only from then on.
    bool done = false;
    bool judged = false;
    // True until the first body bytes or the end. It lets step() wait for the network although no
    // read has offered a buffer yet.
    bool opening = true;
    int result = 0;
    CURLcode rc = CURLE_OK;
    // The error text is kept here because the transfer may fail during one call and be reported by
    // a later one.
    transferResult failure{};
    // libcurl wants the easy handle taken out of the multi handle before either is freed. This
    // body runs before the members are destroyed, which gives that order.
    ~stream() {
        if (added) curl_multi_remove_handle(multi.get(), t.easy.get());
    }
};

// Takes over the end of the transfer once libcurl reports it. finishStart() goes before verdict(),
// as in runToFd().
void collect(stream& s) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(s.multi.get(), &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        s.done = true;
        s.rc = msg->data.result;
        finishStart(s.t, s.rc);
        s.result = verdict(s.t, s.rc, &s.failure);
        s.judged = true;
    }
}

// One round of work: let libcurl move data, pick up a finished transfer, then perhaps wait. Both
// startStream() and readStream() call it in a loop.
void step(stream& s) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(s.multi.get(), &running);
    // A failure of the multi handle itself produces no DONE message, so the stream is ended by
    // hand; otherwise the loops around step() would keep going.
    if (mc != CURLM_OK) {
        s.done = s.judged = true;
        s.result = -1;
        fillResult(&s.failure, CURLE_RECV_ERROR, curl_multi_strerror(mc));
        return;
    }
    collect(s);
    // Wait only while the open or the read still wants bytes; a paused transfer has nothing to wait for.
    bool wants = !s.t.out.paused && (s.opening || s.t.out.room > 0);
    // Sleeps at most a second and wakes earlier on socket activity. It comes after collect(), so a
    // finished transfer returns without a wait.
    if (!s.done && wants)
        curl_multi_poll(s.multi.get(), nullptr, 0, 1000, nullptr);
}

// Judges a stream that paused on its first body bytes. It has not ended, so verdict() has not run,
// and without this check the body of a 404 page would be handed out as the file. FTP and TFTP have
// no such status and pass.
bool httpStatusOk(stream& s) {
    if (s.t.kind != kKindHttp) return true;
    long status = 0;
    curl_easy_getinfo(s.t.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status < 300) return true;
    fillResult(&s.failure, static_cast<int>(status), "HTTP status " + std::to_string(status));
    return false;
}

// Guards the table and the next handle, not the streams themselves. Transfers run outside it, so a
// slow server does not block other handles; reads of the same handle must not overlap, as they
// share one sink.
std::mutex g_streamLock;
std::map<int, std::shared_ptr<stream>> g_streams;
// Handles start at 1, which keeps them apart from the -1 that a failed open leaves.
int g_nextHandle = 1;

// Runs a new stream up to its first body bytes, so a refused file fails here.
std::shared_ptr<stream> startStream(const location& where, const askPlan& ask, transferResult* result) {
    auto s = std::make_shared<stream>();
    if (!prepare(s->t, where, ask, result)) return nullptr;
    s->multi.reset(curl_multi_init());
    if (!s->multi || curl_multi_add_handle(s->multi.get(), s->t.easy.get()) != CURLM_OK) {
        fillResult(result, CURLE_OUT_OF_MEMORY, "out of memory");
        return nullptr;
    }
    // Set only after the add succeeded, so the destructor never removes a handle that was not
    // added.
    s->added = true;
    while (!s->done && !s->t.out.paused) step(*s);
    // From here on step() waits only while a read has room to fill.
    s->opening = false;
    // Noted on the opening thread and for failed opens as well, since dl_last_answer() is kept per
    // thread.
    noteAnswer(s->t);
    return s;
}

int openStream(int* handle, const location& where, transferResult* result) {
    if (!handle) {
        fillResult(result, CURLE_BAD_FUNCTION_ARGUMENT, "no handle");
        return -1;
    }
    *handle = -1;
    askPlan ask = currentAsk();
    // A stream writes no local file, so there is nothing to continue in place; an asked offset
    // still applies.
    ask.inPlace = false;
    std::shared_ptr<stream> s;
    for (int round = 0; round < 2; ++round) {
        s = startStream(where, ask, result);
        if (!s) return -1;
        // Two ways out of the opening: a transfer that already ended has a verdict, one paused on
        // its first bytes has only its status line to go by.
        bool ok = s->done ? s->result == 0 : httpStatusOk(*s);
        if (ok) break;
        // rc is filled in only when the transfer ended, hence the test of done first. The retry
        // from 0 happens once, and assigning the new stream to s releases the refused one.
        if (round == 0 && s->done && resumeRefused(s->t, s->rc)) {
            ask.offset = 0;
            if (result) *result = transferResult{};
            continue;
        }
        if (result) *result = s->failure;
        return -1;
    }
    std::lock_guard<std::mutex> lock(g_streamLock);
    int h = g_nextHandle;
    // Wraps from 2147483647 to 1, which avoids signed overflow and keeps handles positive.
    g_nextHandle = g_nextHandle == 0x7fffffff ? 1 : g_nextHandle + 1;
    g_streams[h] = std::move(s);
    *handle = h;
    return 0;
}

// Returns a shared owner, so a stream closed by another thread during a read lives until that read
// lets go of it.
std::shared_ptr<stream> findStream(int handle) {
    std::lock_guard<std::mutex> lock(g_streamLock);
    auto it = g_streams.find(handle);
    return it == g_streams.end() ? nullptr : it->second;
}

// Returns the number of bytes placed in buffer, 0 at the end of the body and -1 on failure. It
// blocks until the buffer is full or the transfer has ended, so a short count means the end was
// reached.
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
    // Runs before the loop: if it already uses up the room, no network step is made.
    takePending(out);
    while (out.room > 0 && !s->done) {
        if (out.paused) {
            // Cleared before the call because libcurl may run the write callback inside
            // curl_easy_pause(), and that callback may pause again. Clearing it afterwards would
            // lose the new pause and leave the loop waiting on a stopped transfer.
            out.paused = false;
            s->t.rebase = true;
            curl_easy_pause(s->t.easy.get(), CURLPAUSE_CONT);
            continue;
        }
        step(*s);
    }
    // The buffer belongs to the caller again after the return, so the sink must not keep a pointer
    // to it.
    out.target = nullptr;
    out.room = 0;
    noteStreamBytes(s->t);
    // Bytes that arrived before a failure are delivered first. If 300 came and then the connection
    // broke, this read returns 300 and the next one returns -1 with the stored error.
    if (out.filled > 0) return static_cast<int>(out.filled);
    if (s->done && s->result != 0) {
        if (result) *result = s->failure;
        return -1;
    }
    return 0;
}

}  // namespace


// The test seam (tests/support/testSeams.h) declares this; the product never calls it.
int dlSeamOpenStreams() {
    std::lock_guard<std::mutex> lock(g_streamLock);
    return static_cast<int>(g_streams.size());
}

namespace {

int closeStream(int handle) {
    // Declared outside the locked block so that the stream, if this was its last owner, is torn
    // down after the lock is released. Ending a connection can take time and would otherwise hold
    // up all other handles.
    std::shared_ptr<stream> s;
    {
        std::lock_guard<std::mutex> lock(g_streamLock);
        auto it = g_streams.find(handle);
        // An unknown handle, or one closed before, gives -1.
        if (it == g_streams.end()) return -1;
        s = std::move(it->second);
        g_streams.erase(it);
    }
    return 0;
}

// The blocks have a fixed size and may be full without a NUL, so each copy stops at the block's
// end. Null members leave their text empty.
location httpLocation(const httpRequest* request) {
    location where;
    where.kind = kKindHttp;
    if (!request) return where;
    if (request->url) where.urlText.assign(request->url, strnlen(request->url, kHttpUrlBlock));
    if (request->user) where.user.assign(request->user, strnlen(request->user, kHttpCredBlock));
    if (request->password) where.password.assign(request->password, strnlen(request->password, kHttpCredBlock));
    return where;
}

// Null text becomes an empty string, because building a std::string from a null pointer is
// undefined.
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

// Accepts ports 1 to 65535 and a non-empty host; 0 is refused, not replaced by a default port.
bool checkRemote(const char* host, int port, transferResult* result) {
    if (host && *host && port > 0 && port < 65536) return true;
    fillResult(result, CURLE_URL_MALFORMAT, "no host or bad port");
    return false;
}

// field must be a member of g_config, the object this lock guards. T is deduced from both
// arguments and has to match, hence the cast to long long for the maximum size.
template <typename T>
int setValue(T& field, T value) {
    std::lock_guard<std::mutex> lock(g_configLock);
    field = value;
    return 0;
}

int setText(std::string& field, const void* value) {
    const char* text = static_cast<const char*>(value);
    // Looks at one byte more than allowed: 1024 bytes pass, while longer text gives 1025 and is
    // refused without being scanned to its end.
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

// Sets the same field as dl_set_log_module_level(), but without its range check.
int dl_log_init(int level, int /*flags*/) { return setValue(g_config.logLevel, level); }

int dl_set_log_module_level(int module, int level) {
    if (module != 0 || level < 0 || level > 9) return -1;
    return setValue(g_config.logLevel, level);
}

// What value must point to depends on code: NUL-terminated text, an int, or a block as large as
// block128. A refused value returns -1 and leaves the old setting.
int dl_set_option(int code, const void* value) {
    if (!value) return -1;
    // Read only inside the numeric cases, so a text pointer is never read as an int.
    auto number = [value] { return *static_cast<const int*>(value); };
    switch (code) {
        case DL_OPT_USER_AGENT: return setText(g_config.userAgent, value);
        case DL_OPT_TRUST_DIR: return setText(g_config.trustDir, value);
        case DL_OPT_SERVER_CERT: return setText(g_config.serverCert, value);
        case DL_OPT_TRUST_DIR_IN_USE: return setText(g_config.trustDirInUse, value);
        case DL_OPT_SERVER_CERT_IN_USE: return setText(g_config.serverCertInUse, value);
        case DL_OPT_SSL_METHOD: return number() < 0 || number() > 4 ? -1 : setValue(g_config.sslMethod, number());
        // Any non-zero number is stored as 1, and so are the other two switches below.
        case DL_OPT_TRUST_CERTS: return setValue(g_config.trustCerts, number() ? 1 : 0);
        case DL_OPT_REDIRECT_LIMIT: return number() < 0 ? -1 : setValue(g_config.redirectLimit, number());
        case DL_OPT_MAX_SIZE:
            return number() < 0 ? -1 : setValue(g_config.maxSize, static_cast<long long>(number()));
        // Unlike the maximum time, where 0 means a derived limit, 0 is refused here.
        case DL_OPT_TIMEOUT: return number() <= 0 ? -1 : setValue(g_config.timeout, number());
        case DL_OPT_IPV6: return setValue(g_config.ipv6, number() ? 1 : 0);
        case DL_OPT_CN_VALIDATION: return setValue(g_config.cnValidation, number() ? 1 : 0);
        case DL_OPT_LOW_SPEED_LIMIT: return number() < 0 ? -1 : setValue(g_config.lowSpeedLimit, number());
        case DL_OPT_LOW_SPEED_TIME: return number() < 0 ? -1 : setValue(g_config.lowSpeedTime, number());
        case DL_OPT_MAX_TIME: return number() < 0 ? -1 : setValue(g_config.maxTime, number());
        case DL_OPT_BLOCK128: {
            // An array cannot be assigned through setValue(), so this case takes the lock itself.
            // The full size of block128 is copied whatever the content, and value must be at least
            // that long.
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
    // TFTP has no login, so the credentials are passed as null and become empty.
    return recvToFile(remoteLocation(kKindTftp, host, port, nullptr, nullptr, remotePath), localPath, result);
}

int dl_http_open(int* handle, httpRequest* request, char* /*work512*/, transferResult* result) {
    // Set before the checks, so a refused request also leaves -1 in the handle. A null handle gets
    // past this line and is reported by openStream().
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

// The three protocols share one table and one read path, so the handle alone decides which stream
// is read.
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
