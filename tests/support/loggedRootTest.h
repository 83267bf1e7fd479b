#pragma once
#include <gtest/gtest.h>

#include <string>

#include "log.h"
#include "logSink.h"
#include "testRoot.h"

// A phone root whose system log the test reads: the service logs at info level into the
// root's "/dev/log" while the test runs.
class loggedRootTest : public ::testing::Test {
protected:
    loggedRootTest() : sink(root.host("/dev/log")) {
        slogOpen("ZAPR", LOG_MODE_SYSLOG);
        slogAssignLevel(LOG_MOD_ANY, 6);
    }
    ~loggedRootTest() override { slogOpen("ZAPR", 0); }

    bool logged(const std::string& text) {
        sink.drain(20);
        return sink.has(text);
    }

    testRoot root;
    logSink sink;
};
