#include "src/playback/playback_progress.h"

#include <gtest/gtest.h>
#include <chrono>
#include <optional>
#include <vector>

namespace tavrel_audio {
namespace {

// One check of the play loop: when it began (seconds after frames started to be
// pending), whether the queue had just been started, what the clock read, whether a
// frame was acknowledged.
struct Check {
    double at;
    std::optional<double> sample;
    bool acknowledged = false;
    bool started = false;
};

struct Case {
    const char* name;
    std::vector<Check> checks;
    bool stalled;
};

TEST(PlaybackProgress, StallIsJudgedByTheQueueMovingThroughItsAudio) {
    constexpr double kNewestEnd = 24000;  // the newest pending frame ends one second in
    const Case cases[] = {
        {"a suspension: the first reading after it shows the clock moved on",
         {{0, 100}, {0.1, 2500}, {11.1, 300000}},
         false},
        {"the clock stands still", {{0, 100}, {5, 100}, {10.2, 100}}, true},
        {"exactly the limit is not yet a stall", {{0, 100}, {10, 100}}, false},
        {"no reading at all", {{0, std::nullopt}, {10.5, std::nullopt}}, true},
        {"the clock runs on past every pending frame, nothing comes back",
         {{0, 23000}, {1, 25000}, {11.5, 265000}},
         true},
        {"an acknowledgement is progress", {{0, 100}, {9, 100, true}, {18, 100}}, false},
        {"a suspension right after a start: the clock counts from zero",
         {{0, std::nullopt, false, true}, {11, 9000}},
         false},
        {"a restart: the clock's new run is not compared with the last one",
         {{0, 20000}, {1, std::nullopt, false, true}, {12.5, 9000}},
         false},
    };
    const auto begin = PlaybackProgress::Clock::now();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlaybackProgress progress(begin);
        for (const Check& check : c.checks) {
            progress.begin_check(
                begin + std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(check.at)));
            if (check.started) progress.clock_started();
            if (check.sample) progress.clock_read(*check.sample, kNewestEnd);
            if (check.acknowledged) progress.acknowledged();
        }
        EXPECT_EQ(progress.stalled(), c.stalled);
    }
}

}  // namespace
}  // namespace tavrel_audio
