// `play` cases that take seconds of real time.
#include <gtest/gtest.h>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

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

// A suspension longer than the stall limit (SIGSTOP, or job control stopping the
// parent's process group) is no stall: the queue played on meanwhile, so each frame is
// acknowledged once and nothing is asked to be sent again.
TEST_F(Play, SuspensionLongerThanTheStallLimitIsNoStall) {
    auto tool = start();
    ASSERT_EQ(tool->read_err_line(), event::ready);
    std::vector<std::int16_t> sent;
    std::string input;
    for (std::uint32_t i = 0; i < 3; ++i) {
        const auto samples = noise(12000, i + 1);  // half a second each
        sent.insert(sent.end(), samples.begin(), samples.end());
        input += audio_frame(i, samples);
    }
    tool->write_stdin(input);
    tool->close_stdin();
    ASSERT_EQ(tool->read_out(8), ack(0));  // the other two are pending
    // Stopped while it waits in its loop, as a stop at a random moment almost always
    // finds it (not inside the write of an acknowledgement).
    std::this_thread::sleep_for(100ms);
    tool->signal(SIGSTOP);
    std::this_thread::sleep_for(11s);
    tool->signal(SIGCONT);

    EXPECT_EQ(tool->read_out(16), ack(1) + ack(2));
    EXPECT_EQ(tool->wait(), 0);
    EXPECT_EQ(tool->read_err_all(), "");
    EXPECT_EQ(world::played(kUid), sent);
}

}  // namespace
