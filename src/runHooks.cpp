/*
 * Hands out the registered hooks or, when there are none, a shared default that remembers a reboot
 * request, ignores upgrade notices and reports no call in progress.
 */
#include "runHooks.h"

namespace {

class idleRunHooks : public autoRunHooks {
public:
    void RequestReboot() override { m_bNeedReboot = true; }
    bool IsRebootPending() const override { return m_bNeedReboot; }
    void NotifyGuiUpgrade(int, bool) override {}
    int WaitTalkIdle(int) override { return 1; }

private:
    bool m_bNeedReboot = false;
};

autoRunHooks* g_hooks = nullptr;

}  // namespace

autoRunHooks& runHooks() {
    static idleRunHooks idle;
    return g_hooks ? *g_hooks : idle;
}

void setRunHooks(autoRunHooks* hooks) { g_hooks = hooks; }
