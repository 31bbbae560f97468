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

TEST_F(CaptureStreamTest, TheStreamWaitsForTheMeetingsFirstSoundThenCarriesItsSilence) {
    // 1.2 s of silence, 0.4 s of 1 kHz, then silence: the meeting's sound from its launch.
    const std::uint32_t rate = 16000;
    std::vector<std::int16_t> samples(4 * rate, 0);
    for (std::size_t n = 12 * rate / 10; n < 16 * rate / 10; ++n)
        samples[n] = static_cast<std::int16_t>(std::lround(16384 * std::sin(2 * M_PI * 1000 * double(n) / rate)));
    const std::string wav = world.root() + "/late.wav";
    world::write_wav(wav, samples, rate);
    const auto launched = Clock::now();
    const auto zoom = world.launch("zoom", {"--audio", wav, "--level", "1"});
    ToolRun run = start(zoom);
    ASSERT_EQ(run.next_event(), event::ready);

    // Nothing at all while the meeting has not played a sound, and no error either.
    run.listen(std::chrono::duration_cast<std::chrono::milliseconds>(launched + 1000ms - Clock::now()));
    EXPECT_EQ(run.audio_bytes(), 0u);
    run.listen(std::chrono::duration_cast<std::chrono::milliseconds>(launched + 2300ms - Clock::now()));
    const std::vector<double> audio = run.take_samples();
    // From the sound on, real time: about a second's worth, the tone and then zeros.
    EXPECT_NEAR(double(audio.size()), 16000 * 1.1, 16000 * 0.3);
    ASSERT_GT(audio.size(), 16000u * 0.6);
    const std::vector<double> tone(audio.begin() + 800, audio.begin() + 16000 * 3 / 10);
    EXPECT_NEAR(test_support::fit_tones(tone, 16000, {1000}).amplitudes[0], 16384, 16384 * 0.03);
    const std::vector<double> tail(audio.end() - 16000 / 5, audio.end());
    EXPECT_EQ(peak(tail), 0.0);
    stop(run);
}

}  // namespace
}  // namespace capture_test
