#pragma once
// A whole daemon rig inside a private network namespace, skipped where namespaces are
// not available; the rig's basic files are in place before each test.
#include <gtest/gtest.h>

#include "daemonRig.h"
#include "netns.h"

class daemonRigTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_bNetns = enterPrivateNetwork("0a:1b:2c:3d:4e:5f"); }
    void SetUp() override {
        if (!s_bNetns) GTEST_SKIP() << "no network namespace";
        ASSERT_TRUE(rig.sink.ok());
        rig.installBasics();
    }

    static inline bool s_bNetns = false;
    daemonRig rig;
};
