#include "net/pnpManager.h"

#include "log.h"
#include "msgIds.h"

PNPManger::PNPManger() : chThreadLocal("app_PnpManger") {}

int PNPManger::OnMessage(msgObject& msg) {
    switch (msg.message) {
    case MSG_PNP_START:
        ZLOG(LOG_LEVEL_WARNING, "PNP discovery not available, request ignored\n");
        return 1;
    case MSG_PNP_USED:
        return 1;
    case MSG_TIMER:
        return OnTimerMessage(msg);
    default:
        return 0;
    }
}
