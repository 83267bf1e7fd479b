// The run's status record: how often it is written, what its progress may show, and that
// a watcher reads back what the daemon wrote.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

#include "platform/runStatus.h"

#include "testClock.h"
#include "testRoot.h"

namespace {

class RunStatusTest : public ::testing::Test {
protected:
    RunStatusTest() {
        ::mkdir(root.host("/tmp").c_str(), 0755);
        publisher.enable(true);
    }

    // What a watcher finds in the file now.
    runStatusRecord onDisk() {
        runStatusRecord r;
        EXPECT_TRUE(runStatusParse(root.read("/tmp/zapro_status"), r));
        return r;
    }

    testRoot root;
    testClock clock;
    runStatusPublisher publisher{"/tmp/zapro_status"};
};

}  // namespace

TEST_F(RunStatusTest, BytesAreWrittenAtMostEvery200MsAndStagesAtOnce) {
    publisher.stage(runStage::resource, "http://h/a.bin");
    EXPECT_EQ(onDisk().stage, runStage::resource);

    publisher.bytes(100, 1000);
    EXPECT_EQ(onDisk().done, 0) << "written right after the stage";
    clock.advance(199);
    publisher.bytes(150, 1000);
    EXPECT_EQ(onDisk().done, 0);
    clock.advance(1);
    publisher.bytes(200, 1000);
    EXPECT_EQ(onDisk().done, 200);
    EXPECT_EQ(onDisk().percent, 20);

    // Bytes held back by the throttle go out with the next forced write.
    clock.advance(50);
    publisher.bytes(400, 1000);
    publisher.verdict("installed");
    runStatusRecord r = onDisk();
    EXPECT_EQ(r.done, 400);
    ASSERT_EQ(r.steps.size(), 1u);
    EXPECT_EQ(r.steps[0], "resource: installed");
    // The cost bench relies on these: every report counts, a record only when written.
    EXPECT_EQ(publisher.counts().reports, 4);
    EXPECT_EQ(publisher.counts().writes, 3);
}

// Byte reports in order, and the percentage a watcher sees after each.
TEST_F(RunStatusTest, PercentNeverGoesBackWithinAnAttemptAndFirmwareReaches100OnlyAfterItsTool) {
    struct report {
        int64_t done, total;
        int percent;
    };
    const report firmware[] = {{0, 1000, 0},       {300, 1000, 30}, {100, 1000, 30},  // the stream after the header fetch
                               {999, 1000, 99},    {1000, 1000, 99}, {1000, 0, 99}};  // verified, the tool not yet run
    publisher.stage(runStage::firmware, "http://h/fw.rom");
    for (const report& step : firmware) {
        clock.advance(250);
        publisher.bytes(step.done, step.total);
        EXPECT_EQ(onDisk().percent, step.percent) << step.done << " of " << step.total;
    }
    publisher.stage(runStage::tool);
    EXPECT_EQ(onDisk().percent, 99);
    publisher.firmwareComplete();
    EXPECT_EQ(onDisk().percent, 100);

    // Another file is not firmware: its last byte is its end.
    publisher.stage(runStage::resource, "http://h/b.bin");
    EXPECT_EQ(onDisk().percent, -1);
    clock.advance(250);
    publisher.bytes(50, 50);
    EXPECT_EQ(onDisk().percent, 100);
}

TEST_F(RunStatusTest, AFurtherAttemptSaysWhetherItRestartedOrResumed) {
    publisher.stage(runStage::firmware, "http://h/fw.rom");
    clock.advance(250);
    publisher.bytes(800, 1000);
    clock.advance(1000);
    publisher.attempt(2);
    runStatusRecord r = onDisk();
    EXPECT_EQ(r.attempt, 2);
    EXPECT_EQ(r.done, 0);
    EXPECT_EQ(r.percent, 0) << "a restart starts again from nothing";
    EXPECT_EQ(r.resumedAt, -1);
    EXPECT_EQ(r.recent.back().second, "attempt 2 restarted from the start");

    publisher.attempt(3, 600);
    r = onDisk();
    EXPECT_EQ(r.attempt, 3);
    EXPECT_EQ(r.resumedAt, 600);
    EXPECT_EQ(r.done, 600);
    EXPECT_EQ(r.percent, 60);
    EXPECT_EQ(r.startDone, 600) << "the rate counts only what this attempt moved";
    EXPECT_EQ(r.startMs, clock.monotonicMs());
    EXPECT_EQ(r.recent.back().second, "attempt 3 resumed at byte 600");
}

TEST_F(RunStatusTest, ARunReadsBackInOrderWithBoundedListsAndKeepsThePreviousResult) {
    publisher.stage(runStage::network);
    publisher.stage(runStage::commonFile, "http://h/common.cfg");
    publisher.applying(40);
    for (int i = 1; i <= 40; ++i) {
        publisher.resource("http://h/r" + std::to_string(i) + ".bin\nx");
        publisher.verdict(i % 2 ? "installed" : "unchanged");
    }
    publisher.fileVerdict("applied");
    publisher.end(true, false);

    runStatusRecord r = onDisk();
    EXPECT_EQ(r.state, "ok");
    EXPECT_TRUE(r.finished());
    EXPECT_EQ(r.steps.size(), runStatusPublisher::kSteps);
    EXPECT_EQ(r.steps.back(), "common file: applied");
    EXPECT_EQ(r.steps[r.steps.size() - 2], "resource 40 of 40: unchanged");
    ASSERT_EQ(r.recent.size(), runStatusPublisher::kRecentEvents);
    // 2 stages, applying, 40 resources with a verdict each, the file's verdict, the end.
    EXPECT_EQ(r.events, 85);
    for (size_t i = 1; i < r.recent.size(); ++i) EXPECT_EQ(r.recent[i].first, r.recent[i - 1].first + 1);
    EXPECT_EQ(r.recent.back().second, "result OK");
    EXPECT_EQ(r.recent[r.recent.size() - 4].second, "installing resource 40 of 40 http://h/r40.bin x")
        << "a newline in a URL stays inside its line";
    EXPECT_EQ(runStatusText(r), root.read("/tmp/zapro_status")) << "text and parser agree on every field";

    const std::string first = r.run;
    publisher.stage(runStage::network);
    r = onDisk();
    EXPECT_NE(r.run, first);
    EXPECT_EQ(r.prevRun, first);
    EXPECT_EQ(r.prevState, "ok");
    EXPECT_EQ(r.steps.size(), 0u);
    EXPECT_EQ(r.state, "running");
}

TEST_F(RunStatusTest, ADisabledPublisherWritesNothing) {
    publisher.enable(false);
    publisher.stage(runStage::firmware, "http://h/fw.rom");
    publisher.bytes(10, 100);
    publisher.end(false, false);
    EXPECT_FALSE(root.exists("/tmp/zapro_status"));
    runStatusRecord r;
    EXPECT_FALSE(runStatusParse("something else\nrun=1.1\n", r));
}
