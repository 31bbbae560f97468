// `play` from the outside: frames in on stdin, acknowledgements out on stdout, what
// reached the BlackHole device in the world's recording, and the error lines.
#include <gtest/gtest.h>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tests/cli/play_fixture.h"

namespace {

using namespace std::chrono_literals;
using namespace play_test;

class PlayStartTimes : public Play, public testing::WithParamInterface<bool> {};

// With a start time for every buffer, and without one (a queue that has not started may
// not know where a buffer will play): the frames are placed from the running clock then.
TEST_P(PlayStartTimes, AcknowledgesEachFrameInOrderOnceItHasPlayed) {
    if (!GetParam()) world_.macsim({"fault", "set", "enqueue_time_invalid", "true"});
    auto tool = start();
    ASSERT_EQ(tool->read_err_line(), event::ready);

    // Three frames of 100, 200 and 50 ms, written at once, then end of input at once.
    const std::vector<std::size_t> lengths{2400, 4800, 1200};
    std::vector<std::int16_t> sent;
    std::string input;
    for (std::uint32_t i = 0; i < lengths.size(); ++i) {
        const auto samples = noise(lengths[i], i + 1);
        sent.insert(sent.end(), samples.begin(), samples.end());
        input += audio_frame(i, samples);
    }
    const auto written = Clock::now();
    tool->write_stdin(input);
    tool->close_stdin();

    std::size_t end = 0;
    for (std::uint32_t i = 0; i < lengths.size(); ++i) {
        end += lengths[i];
        EXPECT_EQ(tool->read_out(8), ack(i));
        // The queue started after the write, so the frame's end cannot have played
        // earlier than its place in the stream.
        EXPECT_GE(Clock::now() - written, samples_duration(end)) << "frame " << i;
    }
    EXPECT_EQ(tool->wait(), 0);
    EXPECT_EQ(tool->read_out_all(), "");
    EXPECT_EQ(tool->read_err_all(), "");
    // At rate 1.0 the device gets exactly what was sent.
    EXPECT_EQ(world::played(kUid), sent);
}

INSTANTIATE_TEST_SUITE_P(Play, PlayStartTimes, testing::Bool(), [](const testing::TestParamInfo<bool>& info) {
    return std::string(info.param ? "WithStartTimes" : "WithoutStartTimes");
});

TEST_F(Play, InputThatEndsAtOnceEndsNormally) {
    auto tool = start();
    ASSERT_EQ(tool->read_err_line(), event::ready);
    // A rate frame takes no sequence number and leaves nothing to acknowledge.
    tool->write_stdin(rate_frame(1200));
    tool->close_stdin();
    EXPECT_EQ(tool->wait(), 0);
    EXPECT_EQ(tool->read_out_all(), "");
    EXPECT_EQ(tool->read_err_all(), "");
}

// A frame that arrives after the queue has returned every earlier one restarts it; the
// earlier frames keep their acknowledgements and their audio.
TEST_P(PlayStartTimes, FrameAfterTheQueueDrainedRestartsIt) {
    if (!GetParam()) world_.macsim({"fault", "set", "enqueue_time_invalid", "true"});
    auto tool = start();
    ASSERT_EQ(tool->read_err_line(), event::ready);
    const auto first = noise(2400, 7);
    const auto second = noise(1200, 8);
    const auto written = Clock::now();
    tool->write_stdin(audio_frame(0, first));
    EXPECT_EQ(tool->read_out(8), ack(0));
    EXPECT_GE(Clock::now() - written, samples_duration(2400));
    std::this_thread::sleep_for(150ms);  // the queue has been drained for a while

    const auto restarted = Clock::now();
    tool->write_stdin(audio_frame(1, second));
    EXPECT_EQ(tool->read_out(8), ack(1));
    EXPECT_GE(Clock::now() - restarted, samples_duration(1200));
    tool->close_stdin();
    EXPECT_EQ(tool->wait(), 0);
    EXPECT_EQ(tool->read_err_all(), "");

    std::vector<std::int16_t> both = first;
    both.insert(both.end(), second.begin(), second.end());
    EXPECT_EQ(world::played(kUid), both);
}

// A rate applies from the moment its frame is parsed, to whatever plays then: the
// device gets less audio, by the rate, at the same pitch, and 1000 restores it.
TEST_F(Play, RateFramesSpeedUpWithoutChangingPitch) {
    auto tool = start();
    ASSERT_EQ(tool->read_err_line(), event::ready);
    const double hz = 440;
    // 0.6 s at 1.25, then (after it has played) 0.3 s at 1.0 and 0.3 s at 1.08.
    tool->write_stdin(rate_frame(1250) + audio_frame(0, tone(hz, 14400, 0)));
    EXPECT_EQ(tool->read_out(8), ack(0));
    tool->write_stdin(rate_frame(1000) + audio_frame(1, tone(hz, 7200, 14400)));
    EXPECT_EQ(tool->read_out(8), ack(1));
    tool->write_stdin(rate_frame(1080) + audio_frame(2, tone(hz, 7200, 21600)));
    tool->close_stdin();
    EXPECT_EQ(tool->read_out(8), ack(2));
    EXPECT_EQ(tool->wait(), 0);
    EXPECT_EQ(tool->read_err_all(), "");

    const std::vector<std::int16_t> played = world::played(kUid);
    const double expected = 14400 / 1.25 + 7200 + 7200 / 1.08;
    EXPECT_NEAR(static_cast<double>(played.size()), expected, expected * 0.02);
    EXPECT_NEAR(test_support::crossing_frequency(played, 24000), hz, hz * 0.01);
}

// The device must carry the UID and have exactly 2 inputs and 2 outputs; no ready line
// is written when it does not.
TEST(PlayDevice, WithoutSuitableBlackHoleNothingIsReady) {
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> devices;  // macsim device add arguments
    };
    const Case cases[] = {
        {"no device", {}},
        {"other uid", {{"BlackHole 2ch", "BH-OTHER"}}},
        {"other name", {{"BlackHole 16ch", kUid}}},
        {"name case", {{"blackhole 2ch", kUid}}},
        {"one output", {{"BlackHole 2ch", kUid, "--outputs", "1"}}},
        {"four inputs", {{"BlackHole 2ch", kUid, "--inputs", "2,2"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempWorld world;
        for (auto args : c.devices) {
            args.insert(args.begin(), {"device", "add"});
            world.macsim(args);
        }
        const auto result = world.tool({"play", "--parent", test_support::parent_pid_text(), kUid}, "", 10s);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, event::line(event::error("blackhole_required")));
        EXPECT_EQ(result.out, "");
    }
}

TEST(PlayDevice, TwoMonoStreamsAndDuplicateNamesStillPlay) {
    test_support::TempWorld world;
    world.macsim({"device", "add", "BlackHole 2ch", "BH-A"});
    world.macsim({"device", "add", "BlackHole 2ch", kUid, "--inputs", "1,1", "--outputs", "1,1"});
    const auto result =
        world.tool({"play", "--parent", test_support::parent_pid_text(), kUid}, audio_frame(0, noise(240, 3)), 10s);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, ack(0));
    EXPECT_EQ(world::played(kUid).size(), 240u);
    EXPECT_TRUE(world::played("BH-A").empty());
}

// Something changes under a running play; the run ends with one error line.
struct Disturbance {
    const char* name;
    std::vector<std::string> macsim;  // run after the ready line; "DEVICE" stands for the device's ID
    bool frame_first;                 // a long frame is playing when it happens
    std::string code;
};

class PlayDisturbed : public Play, public testing::WithParamInterface<Disturbance> {};

TEST_P(PlayDisturbed, EndsWithTheErrorLine) {
    const Disturbance& d = GetParam();
    std::string device;
    for (const auto& entry : world::devices().devices)
        if (entry.uid == kUid) device = std::to_string(entry.id);
    std::vector<std::string> macsim = d.macsim;
    for (std::string& arg : macsim)
        if (const auto at = arg.find("DEVICE"); at != std::string::npos) arg.replace(at, 6, device);

    auto tool = start();
    ASSERT_EQ(tool->read_err_line(), event::ready);
    // The longest frame there is (4 s): it must still be playing when the change lands,
    // and macsim takes a while to start under a sanitizer on a busy machine; a frame
    // that had played out would leave an idle queue, which no change concerns.
    if (d.frame_first) tool->write_stdin(audio_frame(0, noise(96000, 1)));
    world_.macsim(macsim);
    // The tool may already have ended on the change, so this write may find no reader.
    if (!d.frame_first) tool->write_stdin(audio_frame(0, noise(2400, 1)));
    EXPECT_EQ(tool->read_err_line(), event::error(d.code));
    EXPECT_EQ(tool->wait(), 1);
    EXPECT_EQ(tool->read_out_all(), "");
    EXPECT_EQ(tool->read_err_all(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Play, PlayDisturbed,
    testing::Values(
        Disturbance{"device_dead", {"device", "set", kUid, "--alive", "0"}, true, "output_removed"},
        Disturbance{"device_renamed_uid", {"device", "set", kUid, "--uid", "BH-NEW"}, true, "output_removed"},
        // A removed device's object answers with a bad-object status.
        Disturbance{"device_gone", {"device", "remove", kUid}, true, "output_removed"},
        Disturbance{"uid_read_finds_no_device",
                    {"fault", "set", "property_status", R"([{"object":DEVICE,"selector":"uid ","status":"!dev"}])"},
                    true,
                    "output_removed"},
        Disturbance{"alive_read_fails_otherwise",
                    {"fault", "set", "property_status", R"([{"object":DEVICE,"selector":"livn","status":"nope"}])"},
                    true,
                    "CoreAudio error " + std::to_string(kAudioHardwareIllegalOperationError)},
        Disturbance{"queue_on_other_device", {"fault", "set", "queue_device", "BH-OTHER"}, true, "output_changed"},
        Disturbance{"queue_unbound", {"fault", "set", "queue_device", "unset"}, false, "output_changed"},
        Disturbance{
            "clock_discontinuity", {"fault", "set", "clock_discontinuity", "true"}, true, "output_clock_changed"}),
    [](const testing::TestParamInfo<Disturbance>& info) { return std::string(info.param.name); });

// A break in the queue's clock while it idles, everything played and acknowledged,
// concerns no frame: the next frame restarts the queue and plays.
TEST_F(Play, ClockBreakWhileIdleIsNotHeldAgainstLaterFrames) {
    auto tool = start();
    ASSERT_EQ(tool->read_err_line(), event::ready);
    tool->write_stdin(audio_frame(0, noise(1200, 1)));
    EXPECT_EQ(tool->read_out(8), ack(0));
    world_.macsim({"fault", "set", "clock_discontinuity", "true"});
    std::this_thread::sleep_for(50ms);  // the running queue has seen it
    tool->write_stdin(audio_frame(1, noise(1200, 2)));
    EXPECT_EQ(tool->read_out(8), ack(1));
    tool->close_stdin();
    EXPECT_EQ(tool->wait(), 0);
    EXPECT_EQ(tool->read_err_all(), "");
}

// Standard input closed from the start (`<&-`): the run ends instead of polling a
// descriptor that will never deliver.
TEST_F(Play, ClosedStdinIsInputFailed) {
    test_support::Child tool({"/bin/sh", "-c", "exec \"$@\" <&-", "sh", test_support::tool_path(), "play", "--parent",
                              test_support::parent_pid_text(), kUid},
                             world_.env());
    EXPECT_EQ(tool.read_err_line(), event::ready);
    EXPECT_EQ(tool.read_err_line(), event::error("input_failed"));
    EXPECT_EQ(tool.wait(), 1);
    EXPECT_EQ(tool.read_out_all(), "");
}

TEST_F(Play, PartialFrameAtEndOfInputIsTruncated) {
    for (const std::string& tail : {std::string("\x02\x00\x00", 3), audio_frame(1, noise(100, 2)).substr(0, 108)}) {
        test_support::TempWorld world;
        world.macsim({"device", "add", "BlackHole 2ch", kUid});
        const auto result = world.tool({"play", "--parent", test_support::parent_pid_text(), kUid},
                                       audio_frame(0, noise(240, 1)) + tail, 10s);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, event::line(event::ready) + event::line(event::error("truncated_frame")));
    }
}

TEST_F(Play, ClosedStdoutEndsAtTheNextAcknowledgement) {
    auto tool = start();
    ASSERT_EQ(tool->read_err_line(), event::ready);
    tool->close_stdout();
    tool->write_stdin(audio_frame(0, noise(1200, 1)));
    const auto line = tool->read_err_line();
    ASSERT_TRUE(line.has_value());
    EXPECT_TRUE(*line == event::error("pipe_closed") || *line == event::error("pipe_failed")) << *line;
    // Reported, not killed by SIGPIPE.
    EXPECT_EQ(tool->wait(), 1);
}

TEST_F(Play, SigtermCancels) {
    auto tool = start();
    ASSERT_EQ(tool->read_err_line(), event::ready);
    tool->write_stdin(audio_frame(0, noise(24000, 1)));
    std::this_thread::sleep_for(50ms);
    tool->signal(SIGTERM);
    EXPECT_EQ(tool->read_err_all(), event::line(event::error("cancelled")));
    EXPECT_EQ(tool->wait(), 1);
}

}  // namespace
