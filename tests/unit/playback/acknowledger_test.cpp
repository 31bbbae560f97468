// The output side of the play wire format: each frame the queue reports played is
// answered once, in order, with "TVR1" and its sequence number.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/playback/frame_input.h"
#include "tests/support/pipes.h"
#include "tests/unit/cli/stdout_writer_fixture.h"

namespace tavrel_audio {
namespace {

using test_support::Pipe;

std::string record(std::uint32_t sequence) {
    const auto bytes = acknowledgement(sequence);
    return std::string(bytes.begin(), bytes.end());
}

TEST(Acknowledgement, IsTheTagAndTheSequenceLittleEndian) {
    EXPECT_EQ(record(0), std::string("TVR1\0\0\0\0", 8));
    EXPECT_EQ(record(0x04030201), "TVR1\x01\x02\x03\x04");
}

TEST(Acknowledger, AnswersWhatThePlayedReportsNameInOrderAndFreesTheirBytes) {
    const Lifetime lifetime = writer_test::own_lifetime();
    Pipe out;
    Acknowledger acknowledger(lifetime, out.write_end());
    acknowledger.track(0, 100);
    acknowledger.track(1, 200);
    acknowledger.track(2, 50);
    EXPECT_EQ(acknowledger.queued_bytes(), 350u);

    std::vector<std::uint32_t> played{0, 1};
    acknowledger.acknowledge(played);
    EXPECT_TRUE(played.empty());
    EXPECT_EQ(out.take(), record(0) + record(1));
    EXPECT_EQ(acknowledger.queued_bytes(), 50u);
    EXPECT_FALSE(acknowledger.idle());

    played = {};
    acknowledger.acknowledge(played);
    EXPECT_EQ(out.take(), "");
    played = {2};
    acknowledger.acknowledge(played);
    EXPECT_EQ(out.take(), record(2));
    EXPECT_TRUE(acknowledger.idle());
    EXPECT_EQ(acknowledger.queued_bytes(), 0u);
}

// A queue that reports a frame out of turn has broken its word: nothing is written for
// it, rather than an acknowledgement the parent would take for another frame's.
TEST(Acknowledger, RefusesAReportThatIsNotTheOldestFrame) {
    const Lifetime lifetime = writer_test::own_lifetime();
    Pipe out;
    Acknowledger acknowledger(lifetime, out.write_end());
    acknowledger.track(0, 2);
    acknowledger.track(1, 2);
    for (std::vector<std::uint32_t> played : {std::vector<std::uint32_t>{1}, std::vector<std::uint32_t>{7}}) {
        EXPECT_THROW(acknowledger.acknowledge(played), std::logic_error);
    }
    std::vector<std::uint32_t> never_tracked{0, 1, 2};
    EXPECT_THROW(acknowledger.acknowledge(never_tracked), std::logic_error);
    EXPECT_EQ(out.take(), record(0) + record(1));
}

}  // namespace
}  // namespace tavrel_audio
