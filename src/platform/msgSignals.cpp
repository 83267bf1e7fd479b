// SIGTERM and SIGINT as a loop's stop: the handler only writes to the loop's pipe.
#define MSGBUS_INTERNAL
#include <fcntl.h>

#include <cerrno>
#include <csignal>

#include "log.h"
#include "platform/clock.h"
#include "platform/msgbusInternal.h"

using namespace ns_msgbus;

namespace {

std::atomic<int> g_nSignalWriteFd{-1};

void onStopSignal(int) {
    // Long waits and transfers of the service end on this too, not only the loop.
    platformRequestStop();
    int fd = g_nSignalWriteFd.load();
    if (fd < 0) return;
    int saved = errno;
    char c = 1;
    ssize_t ignored = ::write(fd, &c, 1);
    (void)ignored;
    errno = saved;
}

}  // namespace

void ns_msgbus::stopOnSignal(chThreadLocal& loop) {
    loopState& s = loopOf(loop);
    char drain[16];
    while (::read(s.sigRead.get(), drain, sizeof(drain)) > 0) {
    }
    ZLOG(LOG_LEVEL_INFO, "msgbus: '%s' stops on signal\n", loop.GetName().c_str());
    loop.ExitLoop(0);
}

void ns_msgbus::releaseStopSignals(loopState& s) {
    if (!s.sigWrite.valid()) return;
    int fd = s.sigWrite.get();
    if (g_nSignalWriteFd.compare_exchange_strong(fd, -1)) {
        ::signal(SIGTERM, SIG_DFL);
        ::signal(SIGINT, SIG_DFL);
    }
}

void msgStopLoopOnSignals(chThreadLocal& loop) {
    loopState& s = loopOf(loop);
    if (!s.sigWrite.valid()) {
        int p[2];
        if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return;
        s.sigRead.reset(p[0]);
        s.sigWrite.reset(p[1]);
    }
    g_nSignalWriteFd = s.sigWrite.get();
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    s.signalWake();
}
