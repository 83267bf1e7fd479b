#pragma once
// The private reply channel of a synchronous send: a SOCK_SEQPACKET pair whose far end
// travels with the message. The receiver writes a record per reply and one when its
// handler is done; a channel that closes first tells the sender the receiver is gone.
#include <vector>

#include "platform/msgbusInternal.h"

namespace ns_msgbus {

struct replyChannel {
    uniqueFd fd;                           // to a sender on another thread or process
    std::vector<LRESULT>* local = nullptr;  // a send from the loop's own thread
};

void attachReplyFd(msgObject& msg, uniqueFd fd);
void attachLocalReplies(msgObject& msg, std::vector<LRESULT>* replies);
// Closes the channel without an answer: the sender sees kMsgNoReceiver.
void dropReplyChannel(msgObject& msg);
// Tells a synchronous sender that the handler is done, then closes its channel.
void finishMessage(msgObject& msg);

// A socket pair: mine stays with the sender, theirs goes with the message.
bool openReplyChannel(uniqueFd& mine, uniqueFd& theirs);
// Waits on the reply channel. Returns the first reply, 0 when the handler finished
// without one, kMsgNoReceiver when the channel closed early or time ran out first.
LRESULT awaitReplies(int fd, int timeoutMs, bool collectAll, std::vector<LRESULT>* replies);
// A synchronous datagram carries exactly one descriptor, the sender's reply channel:
// nullptr when the descriptors that came with a datagram fit, else why not.
const char* checkReplyChannel(bool sync, std::vector<uniqueFd>& fds);

}  // namespace ns_msgbus
