#pragma once
#include "autoTimer.h"
#include "platform/msgbus.h"

// The plug-and-play manager: a loop of its own ("app_PnpManger") that discovers a
// provisioning server by SIP multicast and answers the service with 0xc0001.
// Discovery itself is not built yet: requests are logged and left unanswered, so the
// service's wait timer decides.
class PNPManger : public chThreadLocal, public autoTimerInc {
public:
    PNPManger();
    int OnMessage(msgObject& msg) override;
    int OnTimerMessage(msgObject& msg) override { return autoTimerInc::OnTimerMessage(msg); }
};
