/*
 * Formats log records and sends them to a Unix datagram socket, the console or both. slogPrint
 * drops what lies above the module's level, builds the record in a stack buffer and takes the
 * socket lock only to deliver it. A lost connection is closed and tried again with the next
 * record. The socket path has to be set before records can reach the system logger.
 */
#include "log.h"

#include <cerrno>
#include <cstdarg>
#include <poll.h>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr int kRecordSize = 384;
constexpr int kModules = 3;

// slogPrint copies exactly 4 bytes of a module name and 10 of a level tag, so new entries must be
// padded to those widths.
const char* const kModuleNames[kModules] = {"ANY ", "MEM ", "ZAPR"};
const char* const kLevelTags[10] = {"<0+emerg >", "<1+alert >", "<2+crit  >", "<3+error >",
                                    "<4+warnin>", "<5+notice>", "<6+info  >", "<7+debug >",
                                    "<8+apykky>", "<9+anydbg>"};

// Written only during start-up, before other threads exist.
struct logState {
    char ident[4] = {'s', 'l', 'o', 'g'};
    int socket = -1;
    int level[kModules] = {4, 4, 4};
    int syslog = 0;
    int console = 1;
    int time = 0;
    slogSocketPathFn socketPath = nullptr;
} g_log;

// Threads log at any time: the socket is reconnected and closed under this lock, so no
// thread sends on (or closes again) a descriptor another one closed and the system reused.
// Never destroyed, so that logging during exit stays safe.
std::mutex& socketLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}

// The caller holds socketLock, here as well as in connectSocket and sendRecord.
void closeSocket() {
    if (g_log.socket >= 0) ::close(g_log.socket);
    g_log.socket = -1;
}

void setIdent(const char* name) {
    if (!name) {
        std::memcpy(g_log.ident, "slog", 4);
        return;
    }
    size_t n = std::strlen(name);
    // The ident is always four bytes without a terminator, which is why slogPrint prints it with
    // %.4s: "ab" is padded with two blanks and "abcdef" becomes "abcd".
    for (size_t i = 0; i < 4; ++i) g_log.ident[i] = i < n ? name[i] : ' ';
}

void connectSocket() {
    // Any failure below leaves the socket at -1, so the next slogPrint tries again.
    if (g_log.socket >= 0 || !g_log.socketPath) return;
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = g_log.socketPath();
    if (path.size() >= sizeof(addr.sun_path)) {
        ::close(fd);
        return;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // The length is the 2 bytes of the address family plus the path without its terminator: a path
    // of 8 characters gives 10.
    socklen_t len = static_cast<socklen_t>(path.size() + 2);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        ::close(fd);
        return;
    }
    g_log.socket = fd;
}

void writeConsole(const char* text, size_t len) {
    std::fwrite(text, 1, len, stdout);
    std::fflush(stdout);
}

// A slow system logger may delay a record briefly but never stops the service: when its
// queue stays full the record is dropped and the socket kept.
void sendRecord(const char* record, size_t len) {
    if (::send(g_log.socket, record, len, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) return;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{g_log.socket, POLLOUT, 0};
        if (::poll(&p, 1, 200) > 0 && ::send(g_log.socket, record, len, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) return;
        // When poll times out, errno still holds the EAGAIN of the first send, so the record is
        // dropped and the socket stays open. Other errors fall through to the close.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
    }
    closeSocket();
}

}  // namespace

int slogOpen(const char* ident, int modeBits) {
    {
        // The lock is held in short scopes because slogPrint below takes the same mutex, which is
        // not recursive; holding it until then would deadlock.
        std::lock_guard<std::mutex> lock(socketLock());
        closeSocket();
    }
    g_log.level[0] = g_log.level[1] = g_log.level[2] = 4;
    // Bit 0 turns on the system logger, bit 1 the console and bit 2 the time stamp, so 5 means
    // logger and time without console.
    g_log.console = (modeBits >> 1) & 1;
    g_log.time = (modeBits >> 2) & 1;
    g_log.syslog = modeBits & 1;
    if (g_log.syslog) {
        setIdent(ident);
        std::lock_guard<std::mutex> lock(socketLock());
        connectSocket();
    }
    slogPrint(LOG_MOD_ANY, 0, "%s log :sys=%d,cons=%d,time=%d,E=%d,W=%d,N=%d,I=%d,D=%d\n\n",
              ident ? ident : "", g_log.syslog, g_log.console, g_log.time, 3, 4, 5, 6, 7);
    return 0;
}

void slogSetSocketPath(slogSocketPathFn path) {
    std::lock_guard<std::mutex> lock(socketLock());
    // An open connection stays as it is; the new path is used at the next connect.
    g_log.socketPath = path;
}

int slogAssignLevel(int module, int level) {
    if (module < 0 || module >= kModules) return -1;
    // Logged at level 0 and before the change, so the old level decides whether the record
    // appears.
    slogPrint(LOG_MOD_ANY, 0, "%s=%d\n\n", kModuleNames[module], level);
    // Module 0 stands for all modules and returns 0, as there is no single previous level. For
    // another module the old level is returned: going from 4 to 7 gives 4.
    if (module == 0) {
        for (int& l : g_log.level) l = level;
        return 0;
    }
    int previous = g_log.level[module];
    g_log.level[module] = level;
    return previous;
}

int slogAssignLevelByName(const char* name, int level) {
    if (!name) return -22;
    for (int m = 0; m < kModules; ++m) {
        // Both names count up to their first blank, at most five characters.
        const char* table = kModuleNames[m];
        size_t tl = std::strcspn(table, " ");
        size_t nl = std::strcspn(name, " ");
        if (tl > 5) tl = 5;
        if (nl > 5) nl = 5;
        // Both the length and the letters must match, with case ignored: "mem" finds "MEM ", but
        // "me" and "memory" find nothing.
        if (tl == nl && strncasecmp(table, name, tl) == 0) return slogAssignLevel(m, level);
    }
    return -22;
}

int slogLevel(int module) {
    return module >= 0 && module < kModules ? g_log.level[module] : -1;
}

void slogPrint(int module, int level, const char* format, ...) {
    if (module < 0 || module >= kModules || !format) return;
    // The level is compared before it is clamped, so a negative one passes any threshold from 0 up
    // and is then tagged as 0.
    if (level > g_log.level[module]) return;
    if (level < 0) level = 0;
    if (level > 9) level = 9;

    char record[kRecordSize];
    int head = std::snprintf(record, sizeof record, "%.4s[%d]: ", g_log.ident, static_cast<int>(::getpid()));
    // The console copy starts here, without ident and process id. With "slog[1234]: " head is 12,
    // the module name takes 12 to 15, the tag 16 to 25, and the text starts at 27.
    int consoleFrom = head;
    std::memcpy(record + head, kModuleNames[module], 4);
    std::memcpy(record + head + 4, kLevelTags[level], 10);
    record[head + 14] = ' ';
    int used = head + 15;
    if (g_log.time) {
        timeval tv{};
        ::gettimeofday(&tv, nullptr);
        // Seconds modulo 1000, then milliseconds and microseconds: 1234 s and 567890 us print as
        // "234.567.890:".
        used += std::snprintf(record + used, sizeof record - used, "%03d.%03d.%03d:",
                              static_cast<int>(tv.tv_sec % 1000), static_cast<int>(tv.tv_usec / 1000),
                              static_cast<int>(tv.tv_usec % 1000));
    }
    // The whole record, terminator included, stays within 383 bytes.
    const int limit = kRecordSize - 1;
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(record + used, static_cast<size_t>(limit - used), format, args);
    va_end(args);
    if (n < 0) n = 0;
    int total = used + n;
    // vsnprintf returns the length the full text would have had, so a cut record needs this clamp:
    // 27 + 500 becomes 382, the bytes really written. Without it the send would read past the
    // buffer.
    if (total > limit - 1) total = limit - 1;

    std::lock_guard<std::mutex> lock(socketLock());
    if (g_log.syslog && g_log.socket < 0) connectSocket();
    if (g_log.socket >= 0) sendRecord(record, static_cast<size_t>(total));
    if (g_log.console) writeConsole(record + consoleFrom, static_cast<size_t>(total - consoleFrom));
}
