// `capture` cases that take tens of seconds: the wait for audio processes to come back
// and the limit on rebuilds inside a minute.
#include <gtest/gtest.h>

#include <string>

#include "tests/cli/capture_fixture.h"

namespace capture_test {
namespace {

TEST_F(CaptureTest, GivesUpWhenNoAudioProcessComesBackWithinThirtySeconds) {
    const auto zoom = world.launch("zoom", {"--no-audio"});
    const auto helper = world.helper(zoom.pid, {"--tone", "1000"});
    ToolRun run = start(zoom);
    ASSERT_EQ(run.next_event(), event::ready);

    world.quit(helper.pid);
    const auto gone = Clock::now();
    // Nothing before the 30 s are up (exactly 30 s still waits) ...
    EXPECT_EQ(run.next_event(29s), std::nullopt);
    // ... then the first empty query after them ends the run.
    EXPECT_EQ(run.next_event(10s), event::error("no_meeting_audio"));
    EXPECT_GT(Clock::now() - gone, 30s);
    EXPECT_EQ(run.wait(), 1);
    EXPECT_EQ(held_by(run.pid()), "");
}

TEST_F(CaptureTest, TheEleventhRebuildInsideAMinuteEndsTheRun) {
    const auto zoom = world.launch("zoom", {"--tone", "1000"});
    ToolRun run = start(zoom);
    ASSERT_EQ(run.next_event(), event::ready);

    const char* rates[] = {"48000", "44100"};  // from the default 48 kHz and back
    for (int rebuild = 1; rebuild <= 10; ++rebuild) {
        world.macsim({"tap-format", rates[rebuild % 2], "4", "1", "float"});
        ASSERT_EQ(run.next_event(), event::rebuilt("format_changed")) << "rebuild " << rebuild;
    }
    world.macsim({"tap-format", rates[1], "4", "1", "float"});
    EXPECT_EQ(run.next_event(), event::error("meeting_audio_changed"));
    EXPECT_EQ(run.wait(), 1);
    EXPECT_EQ(run.tool().read_err_all(), "");
    EXPECT_EQ(held_by(run.pid()), "");
}

}  // namespace
}  // namespace capture_test
