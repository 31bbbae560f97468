// The stand-in's aggregate devices over seconds: rates that are no whole number of
// frames per millisecond come out at their true rate.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/temp_world.h"
#include "tests/support/tone_fit.h"
#include "tests/unit/sim/tap_fixture.h"

namespace {

using namespace tap_test;
using test_support::TempWorld;

class TrueRate : public ::testing::TestWithParam<double> {};

TEST_P(TrueRate, WholeCyclesOnAverageAtTheRate) {
    const double rate = GetParam();
    TempWorld world;
    world.grant_capture();
    set_format({"", rate, 4, true});
    Chain chain({play_tone(1000, 0.5)});
    chain.build();
    Recorder& r = *chain.recorder;
    // About three seconds of cycles.
    const auto cycles = static_cast<std::size_t>(3 * rate / kCycleFrames);
    ASSERT_TRUE(r.wait_for(cycles, 10s));
    ASSERT_EQ(AudioDeviceStop(chain.device, chain.proc), noErr);
    const std::size_t calls = r.calls.load();

    const double cycle_ns = kCycleFrames * 1e9 / rate;
    for (std::size_t i = 0; i < calls; ++i) {
        SCOPED_TRACE(i);
        // Whole cycles, counted by the device's clock ...
        ASSERT_EQ(r.sizes[i], kCycleFrames * 4);
        ASSERT_EQ(r.sample_times[i], double(i) * kCycleFrames);
        // ... each called once its frames have played, never before.
        ASSERT_GE(double(r.arrivals[i]), double(r.host_times[i]) + cycle_ns - 1);
    }
    // The frames' times give the rate exactly (not the 11000 or 22100 a 10 ms block of
    // rounded frames would give) ...
    const double stamped = double(calls - 1) * kCycleFrames / ((r.host_times[calls - 1] - r.host_times[0]) * 1e-9);
    EXPECT_NEAR(stamped, rate, rate * 1e-6);
    // ... and the calls kept to those times to the end (no drift behind the clock).
    EXPECT_LT(double(r.arrivals[calls - 1]) - double(r.host_times[calls - 1]), cycle_ns + 1e8);
    // They are frames at that rate: a 1 kHz tone fits at it.
    const auto fit = test_support::fit_tones(decode(r, {"", rate, 4, true}), rate, {1000});
    EXPECT_NEAR(fit.amplitudes[0], 0.5, 0.01);
    EXPECT_LT(fit.residual_rms, 0.001);
}

INSTANTIATE_TEST_SUITE_P(Rates, TrueRate, ::testing::Values(11025.0, 22050.0, 44100.0),
                         [](const auto& info) { return std::to_string(static_cast<int>(info.param)); });

}  // namespace
