#include <gtest/gtest.h>

#include <span>
#include <vector>

#include "tests/support/tone_fit.h"
#include "tests/unit/sim/queue_fixture.h"

namespace queue_test {
namespace {

using test_support::crossing_frequency;
using test_support::rms;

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
    const std::size_t edge = recorded.size() / 10;
    const auto middle = std::span(recorded).subspan(edge, recorded.size() - 2 * edge);
    EXPECT_NEAR(crossing_frequency(middle, 24000), 1000.0, 15.0);
    EXPECT_NEAR(rms(middle), rms(input), rms(input) * 0.15);
}

}  // namespace
}  // namespace queue_test
