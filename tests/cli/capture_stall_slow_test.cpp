// `capture` when the system starts a capture and never feeds it: it rebuilds once a
// process runs its output and nothing has come for the bound, and the rebuild limit ends
// a capture that never runs.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "tests/cli/capture_fixture.h"

namespace capture_test {
namespace {

class CaptureStallTest : public CaptureTest {
protected:
    static void stop(ToolRun& run) {
        run.tool().signal(SIGTERM);
        EXPECT_EQ(run.wait(), 1);
        EXPECT_EQ(run.tool().read_err_all(), event::line(event::error("cancelled")));
        EXPECT_EQ(held_by(run.pid()), "");
    }
};

TEST_F(CaptureStallTest, ADeviceThatNeverRunsIsRebuilt) {
    const auto zoom = world.launch("zoom", {"--tone", "1000", "--level", "0.5"});
    world.macsim({"fault", "set", "io_never_runs", "true"});
    ToolRun run = start(zoom);
    ASSERT_EQ(run.next_event(), event::ready);
    const auto ready = Clock::now();
    world.macsim({"fault", "clear", "io_never_runs"});
    ASSERT_EQ(run.next_event(6s), event::rebuilt("capture_stalled"));
    // Three seconds without a cycle, seen at a check every 500 ms.
    EXPECT_GT(Clock::now() - ready, 2900ms);
    EXPECT_LT(Clock::now() - ready, 5s);
    run.drop_audio();
    run.listen(600ms);
    EXPECT_NEAR(tone_levels(run.take_samples(), {1000})[0], 16384, 16384 * 0.03);
    stop(run);
}

// A helper the system cannot clock stalls every capture that taps it; once it goes, the
// capture runs.
TEST_F(CaptureStallTest, AHelperThatStallsTapsIsRebuiltAroundOnceItGoes) {
    const auto zoom = world.launch("zoom", {"--tone", "1000", "--level", "0.5"});
    const auto helper = world.helper(zoom.pid, {"--stalls-taps"});
    ToolRun run = start(zoom);
    ASSERT_EQ(run.next_event(), event::ready);
    ASSERT_EQ(run.next_event(6s), event::rebuilt("capture_stalled"));
    world.quit(helper.pid);
    ASSERT_EQ(run.next_event(), event::rebuilt("processes_changed"));
    run.drop_audio();
    run.listen(600ms);
    EXPECT_NEAR(tone_levels(run.take_samples(), {1000})[0], 16384, 16384 * 0.03);
    stop(run);
}

// A meeting whose output runs while the device never does ends with an error rather
// than stream nothing for the whole call: every rebuild counts against the limit.
TEST_F(CaptureStallTest, ACaptureThatNeverRunsEndsAtTheRebuildLimit) {
    const auto zoom = world.launch("zoom", {"--tone", "1000"});
    world.macsim({"fault", "set", "io_never_runs", "true"});
    ToolRun run = start(zoom);
    ASSERT_EQ(run.next_event(), event::ready);
    for (int rebuild = 1; rebuild <= 10; ++rebuild)
        ASSERT_EQ(run.next_event(6s), event::rebuilt("capture_stalled")) << "rebuild " << rebuild;
    EXPECT_EQ(run.next_event(6s), event::error("meeting_audio_changed"));
    EXPECT_EQ(run.wait(), 1);
    EXPECT_EQ(run.audio_bytes(), 0u);
    EXPECT_EQ(held_by(run.pid()), "");
}

}  // namespace
}  // namespace capture_test
