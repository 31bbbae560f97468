// The Mac's output queue in-process on a world: what it reports played, when, and what a
// restart lets go of. The acknowledgements themselves are the play loop's (tests/cli).
#include "src/coreaudio/playback_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim/world/world.h"
#include "src/system/output.h"
#include "tests/support/deadline.h"
#include "tests/support/errors.h"
#include "tests/support/signals.h"
#include "tests/support/temp_world.h"

namespace tavrel_mac {
namespace {

using namespace std::chrono_literals;
using tavrel_audio::system::OutputQueue;

const std::string kUid = "BlackHole2ch_UID";

class PlaybackQueueTest : public testing::Test {
protected:
    void SetUp() override { world_.macsim({"device", "add", "BlackHole 2ch", kUid}); }

    static std::unique_ptr<OutputQueue> open() {
        for (const auto& device : tavrel_audio::system::output_devices())
            if (device.id == kUid) return tavrel_audio::system::open_output_queue(device);
        ADD_FAILURE() << "no BlackHole device";
        return nullptr;
    }

    static void enqueue(OutputQueue& queue, std::uint32_t sequence, const std::vector<std::int16_t>& samples,
                        std::vector<std::uint32_t>& played) {
        queue.enqueue(sequence, reinterpret_cast<const std::uint8_t*>(samples.data()),
                      static_cast<std::uint32_t>(2 * samples.size()), played);
    }

    test_support::TempWorld world_;
};

// Each frame is reported once, in order, and only once every one of its samples has
// reached the device (the world's recording of it), with and without a start time from
// the queue for each buffer.
TEST_F(PlaybackQueueTest, ReportsEachFrameOnceInOrderOnlyAfterItReachedTheDevice) {
    for (const bool start_times : {true, false}) {
        SCOPED_TRACE(start_times ? "with start times" : "without start times");
        world::clear_fault("enqueue_time_invalid");
        if (!start_times) world::set_fault("enqueue_time_invalid", true);
        const std::size_t before = world::played(kUid).size();
        const std::unique_ptr<OutputQueue> queue = open();
        ASSERT_NE(queue, nullptr);
        std::vector<std::uint32_t> played;
        std::vector<std::size_t> ends;
        std::size_t end = before;
        for (std::uint32_t k = 0; k < 3; ++k) {
            const auto samples = test_support::noise(1200 * (k + 1), k + 1);
            enqueue(*queue, k, samples, played);
            end += samples.size();
            ends.push_back(end);
        }
        EXPECT_TRUE(played.empty()) << "a queue that plays lets go of nothing at an enqueue";

        std::vector<std::uint32_t> reported;
        const test_support::Deadline deadline(5s);
        while (reported.size() < 3 && !deadline.passed()) {
            queue->take_played(played);
            for (const std::uint32_t sequence : played) {
                ASSERT_LT(sequence, ends.size());
                EXPECT_GE(world::played(kUid).size(), ends[sequence]) << "frame " << sequence << " reported early";
                reported.push_back(sequence);
            }
            played.clear();
            std::this_thread::sleep_for(2ms);
        }
        EXPECT_EQ(reported, (std::vector<std::uint32_t>{0, 1, 2}));
        queue->take_played(played);
        EXPECT_TRUE(played.empty());
    }
}

// A frame that comes after the queue handed every buffer back starts it afresh; what it
// held is let go of then, into the enqueue's report, before anything of the new frame.
TEST_F(PlaybackQueueTest, ARestartReportsWhatTheQueueHeldAtTheEnqueue) {
    const std::unique_ptr<OutputQueue> queue = open();
    ASSERT_NE(queue, nullptr);
    std::vector<std::uint32_t> played;
    const auto first = test_support::noise(1200, 1);
    enqueue(*queue, 0, first, played);
    // Played to the end, and never asked for: frame 0 is still held.
    ASSERT_TRUE(test_support::wait_until([&] { return world::played(kUid).size() >= first.size(); }, 5s));
    std::this_thread::sleep_for(50ms);

    enqueue(*queue, 1, test_support::noise(600, 2), played);
    EXPECT_EQ(played, (std::vector<std::uint32_t>{0}));
    played.clear();
    ASSERT_TRUE(test_support::wait_until(
        [&] {
            queue->take_played(played);
            return !played.empty();
        },
        5s));
    EXPECT_EQ(played, (std::vector<std::uint32_t>{1}));
}

TEST_F(PlaybackQueueTest, ADeviceThatGoesIsOutputRemoved) {
    const std::unique_ptr<OutputQueue> queue = open();
    ASSERT_NE(queue, nullptr);
    queue->supervise_device();
    world_.macsim({"device", "remove", kUid});
    EXPECT_EQ(test_support::error_of([&] { queue->supervise_device(); }), "output_removed");
}

}  // namespace
}  // namespace tavrel_mac
