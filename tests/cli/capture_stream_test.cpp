// `capture` while the system changes what the tap delivers under it: the tap format,
// the device's rate, blocks of another layout, and a device that waits for a sound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/sim/world/wav.h"
#include "tests/cli/capture_fixture.h"

namespace capture_test {
namespace {

double peak(const std::vector<double>& samples) {
    double highest = 0;
    for (double sample : samples) highest = std::max(highest, std::fabs(sample));
    return highest;
}

class CaptureStreamTest : public CaptureTest {
protected:
    // Stops the run as the parent does; it ends cleanly, with nothing left alive.
    static void stop(ToolRun& run) {
        run.tool().signal(SIGTERM);
        EXPECT_EQ(run.wait(), 1);
        EXPECT_EQ(run.tool().read_err_all(), event::line(event::error("cancelled")));
        EXPECT_EQ(held_by(run.pid()), "");
    }
};

TEST_F(CaptureStreamTest, ATapFormatChangeThatSplitsFramesRebuildsBeforeAnyNoise) {
    world.macsim({"tap-format", "48000", "3", "1", "int"});
    const auto zoom = world.launch("zoom", {"--tone", "1000", "--level", "0.5"});
    ToolRun run = start(zoom);
    ASSERT_EQ(run.next_event(), event::ready);
    run.listen(400ms);
    const std::vector<double> before = run.take_samples();

    // 512 frames of 4 bytes are no whole number of 3-byte frames: the first such block
    // ends the pass, and nothing of the new layout is read as the old.
    world.macsim({"tap-format", "48000", "4", "1", "float"});
    ASSERT_EQ(run.next_event(), event::rebuilt("format_changed"));
    const std::vector<double> around = run.take_samples();
    run.listen(600ms);
    const std::vector<double> after = run.take_samples();

    for (const std::vector<double>* part : {&before, &around, &after}) EXPECT_LT(peak(*part), 16384 * 1.1);
    for (const std::vector<double>* part : {&before, &after}) {
        const std::vector<double> settled(part->begin() + std::min<std::size_t>(part->size(), 800), part->end());
        const test_support::ToneFit fit = test_support::fit_tones(settled, 16000, {1000});
        EXPECT_NEAR(fit.amplitudes[0], 16384, 16384 * 0.03);
        EXPECT_LT(fit.residual_rms, 16384 * 0.01);
    }
    stop(run);
}

TEST_F(CaptureStreamTest, ADeviceRateChangeRebuildsAndTheToneKeepsItsPitch) {
    const auto zoom = world.launch("zoom", {"--tone", "1000", "--level", "0.5"});
    ToolRun run = start(zoom);
    ASSERT_EQ(run.next_event(), event::ready);
    run.listen(300ms);

    // The tap goes on declaring 48 kHz; only the device says its frames now come at 96.
    world.macsim({"device-rate", "96000"});
    ASSERT_EQ(run.next_event(), event::rebuilt("format_changed"));
    run.drop_audio();
    run.listen(600ms);
    const std::vector<double> samples = run.take_samples();
    EXPECT_NEAR(double(samples.size()), 16000 * 0.6, 16000 * 0.6 * 0.2);
    const auto levels = tone_levels(samples, {1000, 500, 2000});
    EXPECT_NEAR(levels[0], 16384, 16384 * 0.03);
    EXPECT_LT(levels[1] + levels[2], 16384 * 0.01);
    stop(run);
}

TEST_F(CaptureStreamTest, ABlockOfAnotherLayoutRebuildsAndTheRunGoesOn) {
    for (const char* fault : {"io_partial_frame", "io_two_buffers"}) {
        SCOPED_TRACE(fault);
        const auto zoom = world.launch("zoom", {"--tone", "1000", "--level", "0.5"});
        // Armed for the first pass only: block 40 comes about 430 ms into it, and the
        // fault is cleared long before the next pass starts.
        world.macsim({"fault", "set", fault, "40"});
        ToolRun run = start(zoom);
        ASSERT_EQ(run.next_event(), event::ready);
        world.macsim({"fault", "clear", fault});
        ASSERT_EQ(run.next_event(), event::rebuilt("format_changed"));
        run.drop_audio();
        run.listen(600ms);
        EXPECT_NEAR(tone_levels(run.take_samples(), {1000})[0], 16384, 16384 * 0.03);
        stop(run);
        world.quit(zoom.pid);
    }
}

// A tap runs once a process it hears runs its output, whatever it plays: a meeting
// connected to audio with its output stopped gives nothing at all (and no error), a
// muted call, its output running, streams zeros in real time.
TEST_F(CaptureStreamTest, TheStreamWaitsForTheMeetingsOutputThenCarriesItsSilence) {
    const auto zoom = world.launch("zoom");
    ToolRun run = start(zoom);
    ASSERT_EQ(run.next_event(), event::ready);
    run.listen(1000ms);
    EXPECT_EQ(run.audio_bytes(), 0u);

    world.macsim({"app", "output", std::to_string(zoom.pid), "running"});
    run.listen(300ms);
    run.drop_audio();
    const auto from = Clock::now();
    run.listen(1000ms);
    const double seconds = std::chrono::duration<double>(Clock::now() - from).count();
    const std::vector<double> audio = run.take_samples();
    EXPECT_NEAR(double(audio.size()) / seconds, 16000, 16000 * 0.2);
    EXPECT_EQ(peak(audio), 0.0);
    stop(run);
}

// A meeting that plays a silent file runs its output: zeros from the start.
TEST_F(CaptureStreamTest, ASilentFileStreamsZerosAtOnce) {
    const std::string wav = world.root() + "/silence.wav";
    world::write_wav(wav, std::vector<std::int16_t>(16000, 0), 16000);
    const auto zoom = world.launch("zoom", {"--audio", wav});
    ToolRun run = start(zoom);
    ASSERT_EQ(run.next_event(), event::ready);
    run.listen(600ms);
    const std::vector<double> audio = run.take_samples();
    EXPECT_GT(audio.size(), 16000u * 4 / 10);
    EXPECT_EQ(peak(audio), 0.0);
    stop(run);
}

// The output runs at 44.1 kHz while the tap declares 48: macOS 14 does not resample
// (the frames come at 44.1 whatever the device reads), 15 does. The tone keeps its
// pitch and the stream its speed on both.
TEST(CaptureRates, ATonePlayedAt44k1KeepsItsPitchOn14And15) {
    for (const char* os : {"14.5", "15.0"}) {
        SCOPED_TRACE(os);
        test_support::TempWorld world(os);
        world.install("zoom");
        world.grant_capture();
        world.add_default_output();
        world.macsim({"device-rate", "44100"});
        const auto zoom = world.launch("zoom", {"--tone", "440", "--level", "0.5"});
        ToolRun run(world.start_tool({"capture", "--parent", test_support::parent_pid_text(), std::to_string(zoom.pid),
                                      std::to_string(zoom.start), "--app", "zoom"}));
        ASSERT_EQ(run.next_event(), event::ready);
        run.listen(300ms);
        run.drop_audio();
        const auto from = Clock::now();
        run.listen(1200ms);
        const double seconds = std::chrono::duration<double>(Clock::now() - from).count();
        const std::vector<double> samples = run.take_samples();
        EXPECT_NEAR(double(samples.size()) / seconds, 16000, 16000 * 0.1);
        // 440 Hz, not 479 (44.1 kHz frames taken for 48) nor 404.
        const auto levels = tone_levels(samples, {440, 479, 404});
        EXPECT_NEAR(levels[0], 16384, 16384 * 0.03);
        EXPECT_LT(levels[1] + levels[2], 16384 * 0.02);
        run.tool().signal(SIGTERM);
        EXPECT_EQ(run.wait(), 1);
        EXPECT_EQ(held_by(run.pid()), "");
    }
}

// An output rate no pass can convert from is refused as a tap format out of range is,
// never taken for the tap's declared rate.
TEST_F(CaptureStreamTest, AnOutputRateOutOfRangeIsAnUnsupportedFormat) {
    const auto zoom = world.launch("zoom", {"--tone", "440"});
    for (const char* rate : {"7999", "192001", "250000", "1000"}) {
        SCOPED_TRACE(rate);
        world.macsim({"device-rate", rate});
        const auto result = world.tool({"capture", "--parent", test_support::parent_pid_text(),
                                        std::to_string(zoom.pid), std::to_string(zoom.start), "--app", "zoom"});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, event::line(event::error("unsupported_tap_format")));
        EXPECT_EQ(result.out, "");
    }
}

}  // namespace
}  // namespace capture_test
