#include "net/pnpManager.h"

#include "log.h"
#include "phoneFiles.h"

PNPManger::PNPManger() : chThreadLocal(kPnpThread) {}

int PNPManger::OnMessage(msgObject& msg) {
    switch (msg.message) {
    case 0xb0000:
        ZLOG(LOG_LEVEL_WARNING, "PNP discovery not available, request ignored\n");
        return 1;
    case 0xb0002:
        return 1;
    case MSG_TIMER:
        return OnTimerMessage(msg);
    default:
        return 0;
    }
}
