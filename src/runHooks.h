#pragma once

// What the configuration, resource and firmware code needs from the run in progress.
// The service object registers itself at start; until then (and in unit tests) a
// do-nothing default stands in, or a test installs its own recorder.
class autoRunHooks {
public:
    virtual ~autoRunHooks() = default;
    virtual void RequestReboot() = 0;
    virtual bool IsRebootPending() const = 0;
    // kind 0 = upgrade started, 1 = upgrade ended
    virtual void NotifyGuiUpgrade(int kind, bool success) = 0;
    // 1 when no call is in progress (at once or after waiting), 0 when the budget ran out
    virtual int WaitTalkIdle(int stepSeconds) = 0;
};

autoRunHooks& runHooks();
void setRunHooks(autoRunHooks* hooks);  // nullptr restores the default
