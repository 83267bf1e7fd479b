#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Message-loop threads and the message bus between the phone's applications.
// Every loop object is a named endpoint: a Unix-domain datagram socket under the phone
// root's "/tmp/.msgbus/" (two roots are two separate phones). Messages carry an id,
// wParam, lParam and optional extra bytes (copied). A synchronous send carries a private
// reply channel, so a receiver that dies gives the sender kMsgNoReceiver, never a hang.

typedef unsigned int UINT;
typedef unsigned long WPARAM;
typedef long LPARAM;
typedef long LRESULT;
typedef long THREAD_ID;  // 0 = none

constexpr LRESULT kMsgNoReceiver = -1;  // no such endpoint, it died, or the time-out passed

// Ids the platform itself uses.
enum : UINT {
    MSG_TIMER = 0x8113,          // thread timer expiry, wParam = key
    MSG_QUIT = 0x8001,           // ends the receiving loop
    MSG_INTERNAL_CALL = 0x8120,  // platform-internal: run a closure on the loop
};

namespace ns_msgbus {
struct loopState;     // a loop's queue, timers and sockets
struct replyChannel;  // where a synchronous sender waits for its answer
struct busAccess;     // the bus's own files reach the private parts through it
struct replyChannelFree {
    void operator()(replyChannel* channel) const;
};
}  // namespace ns_msgbus

class msgObject {
public:
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;

    const void* GetExtraData() const { return m_vExtra.empty() ? nullptr : m_vExtra.data(); }
    int GetExtraSize() const { return static_cast<int>(m_vExtra.size()); }
    // The payload of a message made in-process (a handler called directly, as in tests).
    void SetExtraData(const void* data, size_t size) {
        const unsigned char* bytes = static_cast<const unsigned char*>(data);
        m_vExtra.assign(bytes, bytes + (data ? size : 0));
    }
    // Answers a synchronous sender; may be called more than once (each value is delivered).
    void ReplyMessage(LRESULT value);
    bool IsSync() const;

    msgObject() = default;
    msgObject(UINT id, WPARAM w, LPARAM l) : message(id), wParam(w), lParam(l) {}
    ~msgObject();
    msgObject(msgObject&&) noexcept;
    msgObject& operator=(msgObject&&) noexcept;
    msgObject(const msgObject&) = delete;
    msgObject& operator=(const msgObject&) = delete;

private:
    friend struct ns_msgbus::busAccess;
    std::vector<unsigned char> m_vExtra;
    std::unique_ptr<ns_msgbus::replyChannel, ns_msgbus::replyChannelFree> m_pReply;  // none for a post
};

// Base of every object whose methods serve as timer or monitor targets.
class chMsgProcesser {
public:
    virtual ~chMsgProcesser() = default;
};
typedef int (chMsgProcesser::*msgMethod)(msgObject& msg);

template <class T>
msgMethod asMsgMethod(int (T::*m)(msgObject&)) {
    return static_cast<msgMethod>(m);
}

class chThreadTimer;

// A named message loop.
class chThreadLocal : public chMsgProcesser {
public:
    explicit chThreadLocal(const char* name);
    ~chThreadLocal() override;

    // Dispatch; nonzero when handled. Unhandled messages go to TryThreadMessage.
    virtual int OnMessage(msgObject& msg) = 0;
    virtual void OnThreadStart() {}
    virtual void OnThreadStop() {}
    virtual int DefaultProcessMessage(msgObject& msg);

    // Runs the loop on the calling thread until told to stop; returns the exit code.
    int Run();
    // Handles what OnMessage left: timer objects' expiries, then DefaultProcessMessage.
    int TryThreadMessage(msgObject& msg);
    bool PostThreadMsg(UINT id, WPARAM w, LPARAM l);
    // Ends Run with the given code (from any thread).
    void ExitLoop(int code);
    bool IsCalledByThisThread() const;
    const std::string& GetName() const { return m_strName; }
    THREAD_ID GetThreadId() const;

private:
    friend struct ns_msgbus::busAccess;
    std::unique_ptr<ns_msgbus::loopState> m_pLoop;
    std::string m_strName;
};

// The process: its main loop and the loops it runs on threads of their own.
class chProcessLocal {
public:
    bool CreateLocalThread(chThreadLocal& loop);    // binds the loop's endpoint for the calling thread
    void DestroyLocalThread(chThreadLocal& loop);
    bool LaunchLocalThread(chThreadLocal& loop);    // OnThreadStart, Run, OnThreadStop on a new thread
    void ShutdownLocalThread(chThreadLocal& loop);  // stops that loop and joins its thread
};
chProcessLocal& uCSystemShareHelpergetGlobalObject();

// SIGTERM and SIGINT end this loop's Run, so that teardown runs.
void msgStopLoopOnSignals(chThreadLocal& loop);

THREAD_ID msgGetThreadByName(const char* name);
std::string msgGetThreadName(THREAD_ID id);
bool msgPostMsgToThread(THREAD_ID to, UINT id, WPARAM w, LPARAM l);
bool msgPostMsgToThreadEx(THREAD_ID to, UINT id, WPARAM w, LPARAM l, int size, const void* data);
// Synchronous: the receiver's first reply, 0 when it handled the message without reply,
// kMsgNoReceiver when it is missing, dies or lets timeoutMs pass (-1 waits for ever).
LRESULT msgSendMsgToThread(THREAD_ID to, UINT id, WPARAM w, LPARAM l);
LRESULT msgSendMsgToThreadEx(THREAD_ID to, UINT id, WPARAM w, LPARAM l, int size, const void* data);
LRESULT msgSendMsgToThreadTimeout(THREAD_ID to, UINT id, WPARAM w, LPARAM l, int timeoutMs);
LRESULT msgSendMsgToThreadTimeoutEx(THREAD_ID to, UINT id, WPARAM w, LPARAM l, int size, const void* data,
                                    int timeoutMs);
// As above, collecting every reply the receiver gave (for the control tool).
LRESULT msgSendCollectReplies(THREAD_ID to, UINT id, WPARAM w, LPARAM l, int size, const void* data,
                              int timeoutMs, std::vector<LRESULT>& replies);
// One datagram as it arrives on an endpoint: nullptr when sound (msg and sync filled in),
// else why it is refused. The receive path uses it; tests and fuzzers call it directly.
const char* msgDecodeDatagram(const unsigned char* data, size_t size, bool& sync, msgObject& msg);
// Posts to every endpoint of this phone; returns how many received it.
int msgBroadpostThreadMsg(UINT id, WPARAM w, LPARAM l);

// The loop object running on the calling thread, nullptr when there is none.
chThreadLocal* msgCurrentLoop();
// Runs fn on the given loop's thread, inside its message handling (for platform parts
// such as settings monitors that must call back on their owner's thread).
bool msgRunOnLoop(chThreadLocal* loop, std::function<void()> fn);

// Thread timers of the calling thread's loop: MSG_TIMER with wParam = key every period.
bool timerSetThreadTimer(uintptr_t key, int milliseconds);
bool timerKillThreadTimer(uintptr_t key);

// A single-shot timer that runs target->*method on the loop that set it.
class chThreadTimer {
public:
    chThreadTimer() = default;
    ~chThreadTimer();
    chThreadTimer(const chThreadTimer&) = delete;
    chThreadTimer& operator=(const chThreadTimer&) = delete;

    bool SetTimer(int milliseconds, void* user, chMsgProcesser* target, msgMethod method);
    void KillTimer();
    bool IsTimerRuning() const;
    chThreadLocal* hostThread() const { return m_pHost; }
    void* GetUser() const { return m_pUser; }

    // Used by the loop when the timer fires.
    bool fire(msgObject& msg);

private:
    chThreadLocal* m_pHost = nullptr;
    chMsgProcesser* m_pTarget = nullptr;
    msgMethod m_pMethod = nullptr;
    void* m_pUser = nullptr;
    bool m_bRunning = false;
};
