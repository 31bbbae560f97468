// `play` cases that take seconds of real time.
#include <gtest/gtest.h>
#include <chrono>
#include <string>

#include "tests/cli/play_fixture.h"

namespace {

using namespace std::chrono_literals;
using namespace play_test;

TEST_F(Play, ClockThatStopsIsAStallAfterTenSeconds) {
    auto tool = start();
    ASSERT_EQ(tool->read_err_line(), event::ready);
    world_.macsim({"fault", "set", "clock_stalled", "true"});
    const auto sent = Clock::now();
    tool->write_stdin(audio_frame(0, noise(2400, 1)));
    EXPECT_EQ(tool->read_err_line(20s), event::error("output_stalled"));
    const auto waited = Clock::now() - sent;
    EXPECT_GE(waited, 10s);
    EXPECT_LT(waited, 15s);
    EXPECT_EQ(tool->wait(), 1);
    EXPECT_EQ(tool->read_out_all(), "");
}

// Progress resets the stall timer: a stream that keeps playing for longer than ten
// seconds in all is no stall.
TEST_F(Play, LongStreamIsNoStall) {
    auto tool = start();
    ASSERT_EQ(tool->read_err_line(), event::ready);
    // 11 frames of one second each, written as the backlog allows.
    std::string acks;
    for (std::uint32_t i = 0; i < 11; ++i) {
        tool->write_stdin(audio_frame(i, noise(24000, i)));
        if (i >= 6) acks += tool->read_out(8, 5s);
    }
    tool->close_stdin();
    acks += tool->read_out(8 * 6, 15s);
    std::string expected;
    for (std::uint32_t i = 0; i < 11; ++i) expected += ack(i);
    EXPECT_EQ(acks, expected);
    EXPECT_EQ(tool->wait(5s), 0);
    EXPECT_EQ(tool->read_err_all(), "");
}

}  // namespace
