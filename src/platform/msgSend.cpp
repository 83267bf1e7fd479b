// Posting and sending: to a loop of this process through its queue, else as a datagram
// to its endpoint; a synchronous send then waits on its reply channel.
#define MSGBUS_INTERNAL
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "log.h"
#include "platform/msgEndpoint.h"
#include "platform/msgReply.h"
#include "platform/msgWire.h"

using namespace ns_msgbus;

namespace {

constexpr int kPostSendTimeoutMs = 2000;

// To a loop of this process through its queue, else as a datagram to its socket; a
// synchronous send's reply channel travels with it.
bool deliver(const std::string& path, msgObject msg, uniqueFd replyFd, int sendTimeoutMs) {
    {
        busRegistry& reg = registry();
        // Held across the push, so the loop found cannot unbind in between. Either the message is
        // queued before unbindEndpoint releases the waiting senders, or the path is no longer
        // found here.
        std::lock_guard<std::mutex> lock(reg.mutex);
        auto it = reg.bound.find(path);
        if (it != reg.bound.end()) {
            if (replyFd.valid()) attachReplyFd(msg, std::move(replyFd));
            loopOf(*it->second).push(pendingItem{std::move(msg), nullptr});
            return true;
        }
    }
    // The sender's copy of the far end closes when this function is done with it. Only the
    // receiver's copy then keeps the channel open, so awaitReplies notices when the receiver goes
    // away.
    return sendDatagram(path, encodeMessage(msg, replyFd.valid()), replyFd.get(), sendTimeoutMs);
}

// Size 0 is valid with or without a pointer, while a positive size needs data. The bytes are
// copied into the message, so the caller's buffer is free once the call returns.
bool buildMessage(msgObject& msg, int size, const void* data) {
    if (size < 0 || size_t(size) > kMaxExtra || (size > 0 && !data)) {
        ZLOG(LOG_LEVEL_WARNING, "msgbus: bad extra data (size %d) for message 0x%x\n", size, msg.message);
        return false;
    }
    if (size > 0) busAccess::extra(msg).assign(static_cast<const unsigned char*>(data),
                                               static_cast<const unsigned char*>(data) + size);
    return true;
}

LRESULT sendSync(THREAD_ID to, UINT id, WPARAM w, LPARAM l, int size, const void* data, int timeoutMs,
                 bool collectAll, std::vector<LRESULT>* replies) {
    // Cleared before anything can fail, so the caller never sees replies of an earlier send.
    if (replies) replies->clear();
    std::string path;
    if (!pathForId(to, path)) return kMsgNoReceiver;
    msgObject msg(id, w, l);
    if (!buildMessage(msg, size, data)) return kMsgNoReceiver;
    chThreadLocal* current = msgCurrentLoop();
    // The handler runs nested inside the current one, ahead of whatever is queued, and the time
    // limit does not apply to it.
    if (current && loopOf(*current).path == path) {
        // Our own loop: waiting for it would never end, so handle it here.
        std::vector<LRESULT> local;
        attachLocalReplies(msg, replies ? replies : &local);
        pendingItem item{std::move(msg), nullptr};
        handleItem(*current, item);
        std::vector<LRESULT>& got = replies ? *replies : local;
        // Same meaning as in awaitReplies: the handler finished, and 0 stands for no reply.
        return got.empty() ? 0 : got.front();
    }
    uniqueFd mine, theirs;
    if (!openReplyChannel(mine, theirs)) return kMsgNoReceiver;
    // sendDatagram takes 0 as no limit, so a negative time-out becomes 0 and a time-out of 0
    // becomes 1 ms. The wait for replies below starts its own count.
    if (!deliver(path, std::move(msg), std::move(theirs), timeoutMs < 0 ? 0 : std::max(timeoutMs, 1)))
        return kMsgNoReceiver;
    return awaitReplies(mine.get(), timeoutMs, collectAll, replies);
}

bool postTo(const std::string& path, UINT id, WPARAM w, LPARAM l, int size, const void* data) {
    msgObject msg(id, w, l);
    if (!buildMessage(msg, size, data)) return false;
    // The limit matters only for the datagram path, where a full receiver could otherwise block
    // the poster; a loop of this process just gets the item queued.
    return deliver(path, std::move(msg), uniqueFd(), kPostSendTimeoutMs);
}

}  // namespace

bool msgPostMsgToThread(THREAD_ID to, UINT id, WPARAM w, LPARAM l) {
    return msgPostMsgToThreadEx(to, id, w, l, 0, nullptr);
}

bool msgPostMsgToThreadEx(THREAD_ID to, UINT id, WPARAM w, LPARAM l, int size, const void* data) {
    std::string path;
    // An id that was never given out, 0 included, has no name, so the post fails before a message
    // is built.
    return pathForId(to, path) && postTo(path, id, w, l, size, data);
}

LRESULT msgSendMsgToThread(THREAD_ID to, UINT id, WPARAM w, LPARAM l) {
    // The -1 means no time limit: the call returns at the first reply, when the handler is done,
    // or when the channel closes.
    return sendSync(to, id, w, l, 0, nullptr, -1, false, nullptr);
}

LRESULT msgSendMsgToThreadEx(THREAD_ID to, UINT id, WPARAM w, LPARAM l, int size, const void* data) {
    return sendSync(to, id, w, l, size, data, -1, false, nullptr);
}

LRESULT msgSendMsgToThreadTimeout(THREAD_ID to, UINT id, WPARAM w, LPARAM l, int timeoutMs) {
    return sendSync(to, id, w, l, 0, nullptr, timeoutMs, false, nullptr);
}

LRESULT msgSendMsgToThreadTimeoutEx(THREAD_ID to, UINT id, WPARAM w, LPARAM l, int size, const void* data,
                                    int timeoutMs) {
    return sendSync(to, id, w, l, size, data, timeoutMs, false, nullptr);
}

// Unlike the other sends, this one reads past the first reply until the handler is done or time
// runs out, so every reply that arrived by then is in the vector.
LRESULT msgSendCollectReplies(THREAD_ID to, UINT id, WPARAM w, LPARAM l, int size, const void* data,
                              int timeoutMs, std::vector<LRESULT>& replies) {
    return sendSync(to, id, w, l, size, data, timeoutMs, true, &replies);
}

int msgBroadpostThreadMsg(UINT id, WPARAM w, LPARAM l) {
    std::string dir = busDir();
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    if (!d) return 0;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d.get())) {
        struct stat st {};
        std::string name = e->d_name;
        // lstat does not follow links, so only real socket files with a valid endpoint name are
        // taken.
        if (validName(name) && ::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
            names.push_back(name);
    }
    int count = 0;
    // Posting starts after the listing is complete, so slow posts do not stretch the directory
    // walk. A leftover socket file without an owner fails to take the post and is not counted. The
    // caller's own loop gets the message too if it is bound, and the count says how many accepted
    // it, not how many handled it.
    for (const std::string& name : names) {
        std::string path;
        if (endpointPath(name, path) && postTo(path, id, w, l, 0, nullptr)) ++count;
    }
    return count;
}
