#include "src/capture/capture_policy.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/errors.h"

namespace tavrel_audio {
namespace {

using namespace std::chrono_literals;

const CaptureClock::time_point t0 = CaptureClock::time_point(1000h);

std::string failure(CaptureState& state, bool empty, CaptureClock::time_point now) {
    return test_support::error_of([&] { outer_step(state, empty, now); });
}

// The first pass has run at `at` and ended with a change.
CaptureState after_first_pass(CaptureClock::time_point at) {
    CaptureState state;
    EXPECT_EQ(outer_step(state, false, at), OuterStep::pass);
    state.reason = "processes_changed";
    state.announced = true;
    return state;
}

TEST(OuterStep, NoAudioBeforeTheFirstPassFailsAtOnce) {
    CaptureState state;
    EXPECT_EQ(failure(state, true, t0), "no_meeting_audio");
}

// A first pass whose processes changed while it was being made announced nothing: the
// next is counted as a rebuild, and an empty list still ends the run at once.
TEST(OuterStep, AFirstPassThatNeverAnnouncedItselfLeavesNoWait) {
    CaptureState state;
    EXPECT_EQ(outer_step(state, false, t0), OuterStep::pass);
    state.reason = "processes_changed";
    EXPECT_EQ(outer_step(state, false, t0 + 1ms), OuterStep::pass);
    EXPECT_EQ(state.rebuild_times.size(), 1u);
    EXPECT_EQ(failure(state, true, t0 + 2ms), "no_meeting_audio");
}

TEST(OuterStep, FirstPassIsNotCountedAsARebuild) {
    CaptureState state = after_first_pass(t0);
    EXPECT_TRUE(state.rebuild_times.empty());
}

TEST(OuterStep, EmptyListsWaitThirtySecondsAndNotOneNanosecondMore) {
    CaptureState state = after_first_pass(t0);
    const auto first_empty = t0 + 1s;
    EXPECT_EQ(outer_step(state, true, first_empty), OuterStep::wait);
    EXPECT_EQ(outer_step(state, true, first_empty + 10s), OuterStep::wait);
    EXPECT_EQ(outer_step(state, true, first_empty + 30s), OuterStep::wait);
    EXPECT_EQ(failure(state, true, first_empty + 30s + 1ns), "no_meeting_audio");
}

TEST(OuterStep, AProcessComingBackRestartsTheWait) {
    CaptureState state = after_first_pass(t0);
    EXPECT_EQ(outer_step(state, true, t0 + 1s), OuterStep::wait);
    EXPECT_EQ(outer_step(state, true, t0 + 25s), OuterStep::wait);
    EXPECT_EQ(outer_step(state, false, t0 + 26s), OuterStep::pass);
    EXPECT_EQ(outer_step(state, true, t0 + 40s), OuterStep::wait);
    EXPECT_EQ(outer_step(state, true, t0 + 70s), OuterStep::wait);  // 30 s after the new run began
    EXPECT_EQ(failure(state, true, t0 + 70s + 1ns), "no_meeting_audio");
}

TEST(OuterStep, TenRebuildsInsideTheWindowPassTheEleventhFails) {
    CaptureState state = after_first_pass(t0);
    for (int i = 1; i <= 10; ++i) EXPECT_EQ(outer_step(state, false, t0 + i * 1s), OuterStep::pass) << "rebuild " << i;
    // The oldest rebuild (t0 + 1s) is exactly 60 s old: it still counts.
    EXPECT_EQ(failure(state, false, t0 + 61s), "meeting_audio_changed");
    EXPECT_EQ(state.rebuild_times.size(), 10u) << "a refused rebuild is not recorded";
}

TEST(OuterStep, ARebuildIsAllowedAgainOnceTheOldestLeavesTheWindow) {
    CaptureState state = after_first_pass(t0);
    for (int i = 1; i <= 10; ++i) ASSERT_EQ(outer_step(state, false, t0 + i * 1s), OuterStep::pass);
    EXPECT_EQ(outer_step(state, false, t0 + 61s + 1ns), OuterStep::pass);
    EXPECT_EQ(failure(state, false, t0 + 61s + 2ns), "meeting_audio_changed");
    // Long after, everything has left the window.
    EXPECT_EQ(outer_step(state, false, t0 + 200s), OuterStep::pass);
    EXPECT_EQ(state.rebuild_times.size(), 1u);
}

TEST(OuterStep, WaitsForProcessesAreNotRebuilds) {
    CaptureState state = after_first_pass(t0);
    for (int i = 1; i <= 20; ++i) ASSERT_EQ(outer_step(state, true, t0 + i * 100ms), OuterStep::wait);
    EXPECT_EQ(outer_step(state, false, t0 + 3s), OuterStep::pass);
    EXPECT_EQ(state.rebuild_times.size(), 1u);
}

}  // namespace
}  // namespace tavrel_audio
