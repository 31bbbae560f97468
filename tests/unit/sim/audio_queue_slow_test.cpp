#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/unit/sim/queue_fixture.h"

namespace queue_test {
namespace {

// Rising zero crossings per second over the samples.
double frequency(const std::vector<std::int16_t>& samples, std::size_t from, std::size_t to) {
    int crossings = 0;
    for (std::size_t i = from + 1; i < to; ++i) crossings += samples[i - 1] < 0 && samples[i] >= 0;
    return crossings * 24000.0 / double(to - from);
}

double rms(const std::vector<std::int16_t>& samples, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += double(samples[i]) * samples[i];
    return std::sqrt(sum / double(to - from));
}

using AudioQueueStretch = QueueTest;

TEST_F(AudioQueueStretch, ToneAtOnePointTwoIsShorterWithItsPitchKept) {
    bind();
    time_pitch(0, 1.2f);
    const std::vector<std::int16_t> input = tone(1000, 24000);
    constexpr std::size_t kBuffer = 2400;
    for (std::size_t at = 0; at < input.size(); at += kBuffer)
        enqueue(std::vector<std::int16_t>(input.begin() + at, input.begin() + at + kBuffer));
    ASSERT_EQ(AudioQueueStart(queue_, nullptr), noErr);
    ASSERT_TRUE(wait_until([&] { return returned_.count() == input.size() / kBuffer; }, 5s));

    const std::vector<std::int16_t> recorded = world::played(uid_);
    const double expected = input.size() / 1.2;
    EXPECT_NEAR(double(recorded.size()), expected, expected * 0.015);
    ASSERT_GT(recorded.size(), 2400U);
    const std::size_t from = recorded.size() / 10;
    const std::size_t to = recorded.size() - from;
    EXPECT_NEAR(frequency(recorded, from, to), 1000.0, 15.0);
    EXPECT_NEAR(rms(recorded, from, to), rms(input, 0, input.size()), rms(input, 0, input.size()) * 0.15);
}

}  // namespace
}  // namespace queue_test
