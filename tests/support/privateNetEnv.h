#pragma once
#include <gtest/gtest.h>

#include "netns.h"

// Every test of the program in one private network, entered before the first test: eth0
// has the MAC 02:00:00:00:00:01, so MAC-specific files are known, and downloads have an
// address. Register with ::testing::AddGlobalTestEnvironment(new privateNetEnv).
class privateNetEnv : public ::testing::Environment {
public:
    void SetUp() override { s_bReady = enterPrivateNetwork("02:00:00:00:00:01"); }
    static bool ready() { return s_bReady; }

private:
    static inline bool s_bReady = false;
};
