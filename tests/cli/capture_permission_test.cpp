// `capture` and the audio-capture permission. Without it a Mac still makes the tap and
// hands out zeros, so the tool has to ask the privacy framework itself, before the first
// pass and at every check, and must never show the prompt on its own.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "tests/cli/capture_fixture.h"

namespace capture_test {
namespace {

struct Refusal {
    const char* status;
    bool tone;  // whether the meeting plays: without the permission it does not matter
};

TEST_F(CaptureTest, WithoutThePermissionEndsBeforeSetUpAndNeverPrompts) {
    const Refusal cases[] = {{"denied", true}, {"undecided", true}, {"undecided", false}};
    for (const Refusal& c : cases) {
        SCOPED_TRACE(std::string(c.status) + (c.tone ? " playing" : " silent"));
        world.macsim({"tcc", "status", c.status});
        // The user would allow at once: a prompt would show in the decision and the count.
        world.macsim({"tcc", "answer", "allow"});
        world.macsim({"tcc", "prompt-delay", "0"});
        const auto zoom = c.tone ? world.launch("zoom", {"--tone", "1000"}) : world.launch("zoom");
        ToolRun run = start(zoom);
        ASSERT_EQ(run.wait(10s), 1);
        EXPECT_EQ(run.tool().read_err_all(), event::line(event::error("permission_required")));
        EXPECT_EQ(run.audio_bytes(), 0u);
        EXPECT_EQ(held_by(run.pid()), "");
        const world::Privacy privacy = world::privacy();
        EXPECT_EQ(privacy.status, c.status);
        EXPECT_EQ(privacy.requests, 0);
        world.quit(zoom.pid);
    }
}

TEST_F(CaptureTest, APermissionTakenBackMidRunEndsItAtTheNextCheck) {
    const auto zoom = world.launch("zoom", {"--tone", "1000", "--level", "0.5"});
    ToolRun run = start(zoom);
    ASSERT_EQ(run.next_event(), event::ready);
    run.listen(300ms);
    ASSERT_GT(run.audio_bytes(), 0u);

    world.macsim({"tcc", "status", "denied"});
    // Checked every 500 ms; the bound is generous for a loaded machine.
    EXPECT_EQ(run.next_event(1500ms), event::error("permission_required"));
    EXPECT_EQ(run.wait(), 1);
    EXPECT_EQ(held_by(run.pid()), "");
    EXPECT_EQ(world::privacy().requests, 0);
}

TEST(CaptureWithoutThePrivacyFramework, EndsBeforeSetUp) {
    test_support::TempWorld world(world::kDefaultOsVersion, /*with_privacy_framework=*/false);
    world.grant_capture();  // the decision exists, but nothing can read it
    world.install("zoom");
    const auto zoom = world.launch("zoom", {"--tone", "1000"});
    const auto result = world.tool({"capture", "--parent", test_support::parent_pid_text(), std::to_string(zoom.pid),
                                    std::to_string(zoom.start), "--app", "zoom"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, event::line(event::error("permission_required")));
    EXPECT_EQ(result.out, "");
}

// macOS 26 ships the privacy framework as a flat bundle (no Versions directory).
TEST(CaptureOnMacOS26, FindsThePermissionInTheFlatFramework) {
    test_support::TempWorld world("26.0");
    world.grant_capture();
    world.install("zoom");
    const auto zoom = world.launch("zoom", {"--tone", "1000", "--level", "0.5"});
    ToolRun run(world.start_tool({"capture", "--parent", test_support::parent_pid_text(), std::to_string(zoom.pid),
                                  std::to_string(zoom.start), "--app", "zoom"}));
    ASSERT_EQ(run.next_event(), event::ready);
    run.listen(600ms);
    EXPECT_NEAR(tone_levels(run.take_samples(), {1000})[0], 16384, 16384 * 0.03);
    run.tool().signal(SIGTERM);
    EXPECT_EQ(run.wait(), 1);
}

}  // namespace
}  // namespace capture_test
