// Placing capture cycles on the graph's clock, from sequences of cycles as a PipeWire
// 0.3.65 server hands them to a capture stream that moves between its idle driver
// (1024-frame cycles) and a sink's clock (2048-frame cycles) at 48 kHz.
#include "src/linux/capture_timeline.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

using namespace tavrel_linux;

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::uint64_t kTicks = 1'000'000;  // the stream's position when a case begins

// One cycle: its clock reading, its length, and the value of every sample in it (0 is
// silence; each sounding cycle of a case has its own value, so that what comes out shows
// which cycle it came from).
struct Cycle {
    std::int64_t nsec;
    std::uint64_t ticks;
    std::uint32_t frames;
    float value;
};

// What came out, as runs of one value.
using Runs = std::vector<std::pair<float, std::uint64_t>>;

struct Case {
    std::string name;
    std::vector<Cycle> cycles;
    Runs expected;
    std::uint64_t dropped_sound = 0;
    std::uint64_t owed = 0;
};

void collect(void* user, const float* samples, std::uint32_t frames, std::uint32_t channels) noexcept {
    auto& runs = *static_cast<Runs*>(user);
    for (std::uint32_t i = 0; i < frames; ++i) {
        const float value = samples[i * channels];
        EXPECT_EQ(samples[i * channels + 1], value) << "channels apart";
        if (runs.empty() || runs.back().first != value)
            runs.emplace_back(value, 1);
        else
            ++runs.back().second;
    }
}

std::string show(const Runs& runs) {
    std::string text;
    for (const auto& [value, count] : runs) text += "{" + std::to_string(value) + " x" + std::to_string(count) + "} ";
    return text;
}

const std::vector<Case> cases = {
    {"jitter within one driver is left alone",
     {{0, kTicks, 1024, 1}, {21'400'000, kTicks + 1024, 1024, 2}, {42'600'000, kTicks + 2048, 1024, 3}},
     {{1, 1024}, {2, 1024}, {3, 1024}}},
    // Measured: the sink's first cycle comes with the idle driver's last clock reading;
    // its own starts 3.18 ms before the idle driver's last cycle ended.
    {"a move to the sink pays its overlap with silence",
     {{0, kTicks, 1024, 0},
      {21'333'000, kTicks + 1024, 1024, 0},
      {21'333'000, kTicks + 1024, 2048, 0},
      {82'151'000, kTicks + 1024, 2048, 1},
      {124'818'000, kTicks + 3072, 2048, 2}},
     {{0, 1024 + 1024 + 2048 - 153}, {1, 2048}, {2, 2048}}},
    {"sound from the sink's first cycle is kept and the overlap paid when it is quiet",
     {{0, kTicks, 1024, 0},
      {21'333'000, kTicks + 1024, 1024, 0},
      {21'333'000, kTicks + 1024, 2048, 3},
      {82'151'000, kTicks + 1024, 2048, 1},
      {124'818'000, kTicks + 3072, 2048, 2},
      {167'485'000, kTicks + 5120, 2048, 0}},
     {{0, 2048}, {3, 2048}, {1, 2048}, {2, 2048}, {0, 2048 - 153}}},
    // Measured: back on the idle driver, a stale cycle of the sink's length, then the
    // idle driver's first own cycle, 18.5 ms before the sink's last cycle ended.
    {"a move back to the idle driver drops its overlap",
     {{0, kTicks, 2048, 5},
      {42'667'000, kTicks + 2048, 2048, 6},
      {42'667'000, kTicks + 2048, 2048, 0},
      {66'807'000, kTicks + 2048, 1024, 0},
      {88'140'000, kTicks + 3072, 1024, 0}},
     {{5, 2048}, {6, 2048}, {0, 135 + 1024}}},
    {"a gap between two drivers is filled with silence",
     {{0, kTicks, 1024, 1}, {31'333'333, kTicks, 1024, 2}},
     {{1, 1024}, {0, 480}, {2, 1024}}},
    {"sound goes only once more than a cycle is owed",
     {{0, kTicks, 1024, 1},
      {-8'666'667, kTicks, 1024, 2},
      {12'666'666, kTicks + 1024, 1024, 3},
      {33'999'999, kTicks + 2048, 1024, 0}},
     {{1, 1024}, {2, 1024 - 416}, {3, 1024}},
     416},
    {"what is owed stays owed while the app sounds",
     {{0, kTicks, 1024, 1}, {10'000'000, kTicks, 1024, 2}, {31'333'333, kTicks + 1024, 1024, 3}},
     {{1, 1024}, {2, 1024}, {3, 1024}},
     0,
     544},
    {"of two stale cycles the first goes on as it came",
     {{0, kTicks, 1024, 1}, {0, kTicks, 1024, 2}, {0, kTicks, 1024, 3}, {70'000'000, kTicks, 1024, 4}},
     {{1, 1024}, {2, 1024}, {0, 288}, {3, 1024}, {4, 1024}}},
    {"a clock that jumps an hour is followed, not filled",
     {{0, kTicks, 1024, 1}, {3'600'000'000'000, kTicks, 1024, 2}},
     {{1, 1024}, {2, 1024}}},
};

}  // namespace

TEST(CaptureTimelineTest, CyclesArePlacedOnTheClock) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Runs runs;
        CaptureTimeline timeline(&collect, &runs);
        for (const Cycle& cycle : c.cycles) {
            const std::vector<float> samples(cycle.frames * 2, cycle.value);
            timeline.cycle({cycle.nsec, cycle.ticks, kRate}, samples.data(), cycle.frames, 2);
        }
        EXPECT_EQ(runs, c.expected) << show(runs);
        EXPECT_EQ(timeline.counts().dropped_sound, c.dropped_sound);
        EXPECT_EQ(timeline.counts().owed, c.owed);
    }
}

TEST(CaptureTimelineTest, WithoutAClockCyclesFollowOneAnother) {
    Runs runs;
    CaptureTimeline timeline(&collect, &runs);
    const std::vector<float> samples(2048 * 2, 1);
    timeline.cycle({}, samples.data(), 2048, 2);
    timeline.cycle({}, samples.data(), 2048, 2);
    EXPECT_EQ(runs, (Runs{{1, 4096}}));
}
