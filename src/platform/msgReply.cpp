/*
 * Carries the answers of a synchronous send back to its sender. The receiving side writes
 * fixed-size records through ReplyMessage and ends with finishMessage, while the sender reads them
 * in awaitReplies. Closing the channel without the final record is itself a signal, so the order
 * of record and close matters. A loop that sends to itself uses no socket: its replies go straight
 * into a vector owned by the sending call.
 */
#define MSGBUS_INTERNAL
#include "platform/msgReply.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

#include "platform/msgWire.h"

namespace ns_msgbus {

namespace {

// Does not block, so a sender that has stopped reading cannot hold up the receiver's loop. If the
// sender has already given up and closed its end, MSG_NOSIGNAL turns the SIGPIPE into a failed
// send.
bool sendRecord(int fd, uint8_t type, int64_t value) {
    unsigned char rec[kRecordSize];
    encodeRecord(rec, type, value);
    return ::send(fd, rec, sizeof(rec), MSG_NOSIGNAL | MSG_DONTWAIT) == ssize_t(sizeof(rec));
}

// A sender's time-out is real time, whatever clock the loops follow.
int64_t realNowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

void replyChannelFree::operator()(replyChannel* channel) const { delete channel; }

void attachReplyFd(msgObject& msg, uniqueFd fd) {
    replyPtr& ch = busAccess::reply(msg);
    if (!ch) ch.reset(new replyChannel);
    ch->fd = std::move(fd);
}

// The vector is borrowed and must outlive the handling of the message.
void attachLocalReplies(msgObject& msg, std::vector<LRESULT>* replies) {
    replyPtr& ch = busAccess::reply(msg);
    if (!ch) ch.reset(new replyChannel);
    ch->local = replies;
}

void dropReplyChannel(msgObject& msg) {
    replyPtr& ch = busAccess::reply(msg);
    if (ch) ch->fd.reset();
}

void finishMessage(msgObject& msg) {
    replyPtr& ch = busAccess::reply(msg);
    if (!ch || !ch->fd.valid()) return;
    // The record must precede the close: it lets awaitReplies tell a handler that gave no reply
    // (0) from a receiver that is gone (kMsgNoReceiver). For posts and local sends there is no
    // descriptor and nothing happens.
    sendRecord(ch->fd.get(), kRecordDone, 0);
    ch->fd.reset();
}

bool openReplyChannel(uniqueFd& mine, uniqueFd& theirs) {
    int pair[2];
    // A packet socket keeps each record whole and, unlike a datagram one, reports the peer's close
    // to the reader.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
    mine.reset(pair[0]);
    theirs.reset(pair[1]);
    return true;
}

LRESULT awaitReplies(int fd, int timeoutMs, bool collectAll, std::vector<LRESULT>* replies) {
    std::vector<LRESULT> local;
    std::vector<LRESULT>& got = replies ? *replies : local;
    got.clear();
    int64_t deadline = timeoutMs < 0 ? INT64_MAX : realNowMs() + timeoutMs;
    bool done = false;
    // Without collectAll the first reply ends the wait. If the handler replies 5, then 7, a plain
    // send returns 5 after one record; a collecting one reads on to the done record, stores both
    // and also returns 5. Replies gathered before a time-out are kept.
    while (!done && (collectAll || got.empty())) {
        int wait = -1;
        if (deadline != INT64_MAX) {
            // The remaining time is worked out anew each round, so interruptions and extra records
            // do not extend the limit. A limit of 0 ends here before any poll.
            int64_t left = deadline - realNowMs();
            if (left <= 0) break;
            wait = int(std::min<int64_t>(left, INT_MAX));
        }
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, wait);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        unsigned char rec[kRecordSize];
        ssize_t n = ::recv(fd, rec, sizeof(rec), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // closed: the receiver died or dropped the message
        if (n != ssize_t(kRecordSize)) continue;
        if (rec[0] == kRecordReply) got.push_back(LRESULT(int64_t(getLe(rec + 1, 8))));
        if (rec[0] == kRecordDone) done = true;
    }
    if (!got.empty()) return got.front();
    return done ? 0 : kMsgNoReceiver;
}

const char* checkReplyChannel(bool sync, std::vector<uniqueFd>& fds) {
    if (!sync) return fds.empty() ? nullptr : "descriptor on a post";
    if (fds.size() != 1) return "sync message without one reply channel";
    int type = 0;
    socklen_t len = sizeof(type);
    // The descriptor comes from the sender, so its kind is tested before records are written to
    // it.
    if (::getsockopt(fds[0].get(), SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_SEQPACKET)
        return "reply channel is not a packet socket";
    return nullptr;
}

}  // namespace ns_msgbus

using namespace ns_msgbus;

// ---- msgObject: the parts that involve its reply channel

msgObject::~msgObject() = default;

// Extra data and reply channel change hands, so just one object can answer the sender.
msgObject::msgObject(msgObject&& other) noexcept
    : message(other.message),
      wParam(other.wParam),
      lParam(other.lParam),
      m_vExtra(std::move(other.m_vExtra)),
      m_pReply(std::move(other.m_pReply)) {}

msgObject& msgObject::operator=(msgObject&& other) noexcept {
    if (this == &other) return *this;
    message = other.message;
    wParam = other.wParam;
    lParam = other.lParam;
    m_vExtra = std::move(other.m_vExtra);
    m_pReply = std::move(other.m_pReply);
    return *this;
}

bool msgObject::IsSync() const { return m_pReply && m_pReply->fd.valid(); }

// May be called several times, each call adding a reply. On a post, or once the channel is closed,
// the value is discarded.
void msgObject::ReplyMessage(LRESULT value) {
    if (!m_pReply) return;
    if (m_pReply->local) m_pReply->local->push_back(value);
    else if (m_pReply->fd.valid()) sendRecord(m_pReply->fd.get(), kRecordReply, value);
}
