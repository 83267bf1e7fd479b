// A whole run on a phone whose network never comes up: the run waits for the network once,
// for its 120-second budget, and fetches nothing.
#include <gtest/gtest.h>

#include "autoServer.h"
#include "log.h"
#include "logSink.h"
#include "msgIds.h"
#include "netns.h"
#include "platform/settings.h"
#include "process.h"
#include "recordingLoop.h"
#include "runHooks.h"
#include "stubDevice.h"
#include "testClock.h"
#include "testRoot.h"
#include "testSeams.h"

namespace {

bool linkDown() {
    return runProgram({"/usr/sbin/ip", "link", "set", "eth0", "down"}) == 0 &&
           runProgram({"/usr/sbin/ip", "link", "set", "srv0", "down"}) == 0;
}

TEST(NetWaitTest, UrlRunWaitsOnceForTheNetworkBudget) {
    if (!enterPrivateNetwork("02:00:00:a1:b2:c4") || !linkDown()) GTEST_SKIP() << "no network namespace";
    testRoot root;
    logSink sink{root.host("/dev/log")};
    testClock clock;
    stubDeviceActions device;
    settingsSeamReset();
    slogOpen("ZAPR", LOG_MODE_SYSLOG);
    slogAssignLevel(LOG_MOD_ANY, 6);
    setRunHooks(&g_autoServer);
    setDevActions(&device);
    recordingLoop gui{"app_hxPhone", [](const msgObject&) -> LRESULT { return 1; }};
    recordingLoop net{"netServer", [](const msgObject& m) -> LRESULT { return m.message == MSG_NET_COMPLETE ? 0 : 1; }};
    ASSERT_TRUE(uCSystemShareHelpergetGlobalObject().LaunchLocalThread(gui));
    ASSERT_TRUE(uCSystemShareHelpergetGlobalObject().LaunchLocalThread(net));

    const std::string url = "http://10.9.9.9/cfg/";
    msgObject msg(MSG_ZAPR_URL, 0, 0);
    msg.SetExtraData(url.c_str(), url.size() + 1);
    const int64_t t0 = clock.monotonicMs();
    EXPECT_EQ(g_autoServer.OnMessage(msg), 1);
    sink.drain();

    // The launch's own wait is the only one: no network-service wait, no wait per download.
    EXPECT_EQ(clock.monotonicMs() - t0, 120000);
    EXPECT_EQ(sink.count("Wait network for upgrade\n"), 120u);
    EXPECT_EQ(sink.count("Network not ready, skip upgrade\n"), 1u);
    EXPECT_EQ(sink.count("network isn't complete, sleep 1s!\n\n"), 0u);
    EXPECT_EQ(sink.count("Network Fail, sleep 1S\n"), 0u);
    EXPECT_EQ(sink.count("Upgrade finished [FAIL]\n"), 2u);  // the handler's line and the bracket's

    uCSystemShareHelpergetGlobalObject().ShutdownLocalThread(net);
    uCSystemShareHelpergetGlobalObject().ShutdownLocalThread(gui);
    setRunHooks(nullptr);
    slogOpen("ZAPR", 0);
}

}  // namespace
