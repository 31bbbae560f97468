// `capture` from the outside: event lines, the PCM stream, rebuilds and every ending,
// with nothing of the tool left alive in the simulated Mac afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "src/process/process.h"
#include "src/system/processes.h"
#include "tests/cli/capture_fixture.h"

namespace capture_test {
namespace {

TEST_F(CaptureTest, StreamsTheMeetingAs16kHzPcmUntilCancelled) {
    const auto zoom = world.launch("zoom", {"--tone", "1000", "--level", "0.5"});
    ToolRun run = start(zoom);
    ASSERT_EQ(run.next_event(), event::ready);

    run.listen(300ms);
    run.drop_audio();
    const auto from = Clock::now();
    run.listen(1200ms);
    const double seconds = std::chrono::duration<double>(Clock::now() - from).count();
    // Real-time output: 16000 two-byte samples a second.
    EXPECT_NEAR(double(run.audio_bytes()) / seconds, 32000, 32000 * 0.2);
    const auto levels = tone_levels(run.take_samples(), {1000});
    EXPECT_NEAR(levels[0], 16384, 16384 * 0.02);

    run.tool().signal(SIGTERM);
    EXPECT_EQ(run.wait(), 1);
    EXPECT_EQ(run.tool().read_err_all(), event::line(event::error("cancelled")));
    EXPECT_EQ(held_by(run.pid()), "");
}

TEST_F(CaptureTest, AHelperThatStartsPlayingIsCapturedAfterARebuild) {
    const auto zoom = world.launch("zoom", {"--tone", "1000", "--level", "0.5"});
    ToolRun run = start(zoom);
    ASSERT_EQ(run.next_event(), event::ready);
    run.listen(300ms);

    world.helper(zoom.pid, {"--tone", "3000", "--level", "0.25"});
    const auto helper_started = Clock::now();
    ASSERT_EQ(run.next_event(), event::rebuilt("processes_changed"));
    // Checked every 500 ms; generous for a loaded machine.
    EXPECT_LT(Clock::now() - helper_started, 2s);

    run.drop_audio();
    run.listen(600ms);
    const auto levels = tone_levels(run.take_samples(), {1000, 3000});
    EXPECT_NEAR(levels[0], 16384, 16384 * 0.03);
    EXPECT_NEAR(levels[1], 8192, 8192 * 0.03);

    run.tool().signal(SIGTERM);
    EXPECT_EQ(run.wait(), 1);
    EXPECT_EQ(run.tool().read_err_all(), event::line(event::error("cancelled")));
    EXPECT_EQ(held_by(run.pid()), "");
}

TEST_F(CaptureTest, AChangedTapFormatRebuildsTheCapture) {
    const auto zoom = world.launch("zoom", {"--tone", "1000", "--level", "0.5"});
    ToolRun run = start(zoom);
    ASSERT_EQ(run.next_event(), event::ready);
    run.listen(300ms);

    world.macsim({"tap-format", "44100", "2", "1", "int"});
    ASSERT_EQ(run.next_event(), event::rebuilt("format_changed"));
    run.drop_audio();
    run.listen(600ms);
    EXPECT_NEAR(tone_levels(run.take_samples(), {1000})[0], 16384, 16384 * 0.03);

    // Only the bits per channel: the pass goes on past the next check.
    world.macsim({"tap-format", "44100", "2", "1", "int", "--bits", "12"});
    run.listen(700ms);
    // A format the capture cannot take ends it, and no rebuilt line is written for it.
    world.macsim({"tap-format", "200000", "4", "1", "float"});
    EXPECT_EQ(run.next_event(), event::error("unsupported_tap_format"));
    EXPECT_EQ(run.wait(), 1);
    EXPECT_EQ(run.tool().read_err_all(), "");
    EXPECT_EQ(held_by(run.pid()), "");
}

TEST_F(CaptureTest, WaitsForTheMeetingsAudioToComeBack) {
    // The meeting's sound comes from a helper alone, which can go and come back while
    // the meeting itself, never connected to audio, runs on.
    const auto zoom = world.launch("zoom", {"--no-audio"});
    const auto first = world.helper(zoom.pid, {"--tone", "1000"});
    ToolRun run = start(zoom);
    ASSERT_EQ(run.next_event(), event::ready);

    world.quit(first.pid);
    run.listen(1s);
    world.helper(zoom.pid, {"--tone", "2000", "--level", "0.5"});
    ASSERT_EQ(run.next_event(), event::rebuilt("processes_changed"));
    run.drop_audio();
    run.listen(600ms);
    EXPECT_NEAR(tone_levels(run.take_samples(), {2000})[0], 16384, 16384 * 0.03);

    run.tool().signal(SIGTERM);
    EXPECT_EQ(run.wait(), 1);
    EXPECT_EQ(run.tool().read_err_all(), event::line(event::error("cancelled")));
    EXPECT_EQ(held_by(run.pid()), "");
}

TEST_F(CaptureTest, AMeetingWithoutAudioFailsAtOnce) {
    const auto zoom = world.launch("zoom", {"--no-audio"});
    const auto result = world.tool({"capture", "--parent", test_support::parent_pid_text(), std::to_string(zoom.pid),
                                    std::to_string(zoom.start), "--app", "zoom"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, event::line(event::error("no_meeting_audio")));
    EXPECT_EQ(result.out, "");
}

// A meeting connected to audio but playing nothing is captured, as silence, on a Mac
// whose device runs from its start (by default it would wait for a first sound, and
// nothing would come).
TEST_F(CaptureTest, ASilentMeetingIsCapturedAsSilence) {
    world.macsim({"tap-autostart", "off"});
    const auto zoom = world.launch("zoom");
    ToolRun run = start(zoom);
    ASSERT_EQ(run.next_event(), event::ready);
    run.listen(500ms);
    const auto samples = run.take_samples();
    EXPECT_GT(samples.size(), 4000u);
    EXPECT_EQ(std::count(samples.begin(), samples.end(), 0.0), static_cast<std::ptrdiff_t>(samples.size()));

    run.tool().signal(SIGTERM);
    EXPECT_EQ(run.wait(), 1);
    EXPECT_EQ(held_by(run.pid()), "");
}

// Helpers come and go during a call, silent ones too, and one may be killed: each
// change is a rebuild, and the meeting's own sound goes on.
TEST_F(CaptureTest, HelpersThatComeAndGoAreRebuiltAround) {
    const auto zoom = world.launch("zoom", {"--tone", "1000", "--level", "0.5"});
    ToolRun run = start(zoom);
    ASSERT_EQ(run.next_event(), event::ready);

    const auto helper = world.helper(zoom.pid);
    ASSERT_EQ(run.next_event(), event::rebuilt("processes_changed"));
    ::kill(helper.pid, SIGKILL);
    ASSERT_EQ(run.next_event(), event::rebuilt("processes_changed"));
    run.drop_audio();
    run.listen(600ms);
    EXPECT_NEAR(tone_levels(run.take_samples(), {1000})[0], 16384, 16384 * 0.03);

    run.tool().signal(SIGTERM);
    EXPECT_EQ(run.wait(), 1);
    EXPECT_EQ(run.tool().read_err_all(), event::line(event::error("cancelled")));
}

// A capture killed outright holds nothing afterwards: the system released its tap,
// aggregate device and I/O procedure when it died.
TEST_F(CaptureTest, AKilledCaptureHoldsNothing) {
    const auto zoom = world.launch("zoom", {"--tone", "1000"});
    ToolRun run = start(zoom);
    ASSERT_EQ(run.next_event(), event::ready);
    const std::string owner = " " + std::to_string(run.pid()) + "\n";
    ASSERT_NE(world.macsim({"live"}).find(owner), std::string::npos);

    run.tool().signal(SIGKILL);
    EXPECT_EQ(run.wait(), 128 + SIGKILL);
    EXPECT_EQ(world.macsim({"live"}), "");
    std::vector<std::string> kinds;
    for (const world::LiveObject& object : world::left_at_exit())
        if (object.owner == run.pid()) kinds.push_back(object.kind);
    EXPECT_EQ(kinds, (std::vector<std::string>{"tap", "aggregate", "ioproc"}));
}

TEST_F(CaptureTest, AReaderThatClosesTheStreamEndsTheRun) {
    const auto zoom = world.launch("zoom", {"--tone", "1000"});
    ToolRun run = start(zoom);
    ASSERT_EQ(run.next_event(), event::ready);
    run.listen(200ms);
    run.tool().close_stdout();
    const auto line = run.next_event();
    EXPECT_TRUE(line == event::error("pipe_closed") || line == event::error("pipe_failed")) << line.value_or("no line");
    EXPECT_EQ(run.wait(), 1);
    EXPECT_EQ(held_by(run.pid()), "");
}

TEST_F(CaptureTest, TheMeetingQuittingEndsTheRun) {
    const auto zoom = world.launch("zoom", {"--tone", "1000"});
    ToolRun run = start(zoom);
    ASSERT_EQ(run.next_event(), event::ready);
    world.quit(zoom.pid);
    EXPECT_EQ(run.next_event(), event::error("process_changed"));
    EXPECT_EQ(run.wait(), 1);
    EXPECT_EQ(held_by(run.pid()), "");
}

// Teams renders call audio in a helper inside its bundle that the system may start on
// its behalf, whose parent is then PID 1, not the Teams process.
TEST(CaptureOfTeams, HearsAHelperInsideTheBundleWhateverItsParent) {
    test_support::TempWorld world;
    world.install("teams");
    world.grant_capture();
    const auto teams = world.launch("teams", {"--no-audio"});
    const auto host = world.helper(teams.pid, {"--detached", "--tone", "1000", "--level", "0.5"});
    ASSERT_NE(tavrel_audio::system::process(host.pid).parent_pid, teams.pid);
    ToolRun run(world.start_tool({"capture", "--parent", test_support::parent_pid_text(), std::to_string(teams.pid),
                                  std::to_string(teams.start), "--app", "teams"}));
    ASSERT_EQ(run.next_event(), event::ready);
    run.listen(600ms);
    EXPECT_NEAR(tone_levels(run.take_samples(), {1000})[0], 16384, 16384 * 0.03);

    run.tool().signal(SIGTERM);
    EXPECT_EQ(run.wait(), 1);
    EXPECT_EQ(run.tool().read_err_all(), event::line(event::error("cancelled")));
    EXPECT_EQ(held_by(run.pid()), "");
}

TEST(CaptureOnOlderSystems, Before14Point2FailsAfterTheArgumentChecks) {
    test_support::TempWorld world("14.1");
    world.install("zoom");
    const auto zoom = world.launch("zoom", {"--tone", "1000"});
    auto tool = world.start_tool({"capture", "--parent", test_support::parent_pid_text(), std::to_string(zoom.pid),
                                  std::to_string(zoom.start), "--app", "zoom"});
    EXPECT_EQ(tool->wait(10s), 1);
    EXPECT_EQ(tool->read_err_all(), event::line(event::error("macos_unsupported")));
    EXPECT_EQ(held_by(tool->pid()), "");
}

}  // namespace
}  // namespace capture_test
