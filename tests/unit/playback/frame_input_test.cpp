#include "src/playback/frame_input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/errors.h"

namespace tavrel_audio {
namespace {

using test_support::error_of;

using Bytes = std::vector<std::uint8_t>;

void put32(Bytes& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

Bytes header(std::uint32_t length, std::uint32_t word) {
    Bytes out;
    put32(out, length);
    put32(out, word);
    return out;
}

// An audio frame whose payload bytes count up from `seed`, so a frame assembled from
// the wrong bytes shows.
Bytes payload(std::uint32_t length, std::uint8_t seed) {
    Bytes out;
    for (std::uint32_t i = 0; i < length; ++i) out.push_back(static_cast<std::uint8_t>(seed + i));
    return out;
}

Bytes audio(std::uint32_t sequence, std::uint32_t length, std::uint8_t seed = 0) {
    Bytes out = header(length, sequence);
    const Bytes body = payload(length, seed);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes rate(std::uint32_t value) { return header(0, value); }

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Records what the parse step hands on; holds everything it is given until ack().
class RecordingSink : public FrameSink {
public:
    struct Frame {
        std::uint32_t sequence;
        Bytes payload;
    };

    void apply_rate(std::uint32_t value) override { events.push_back("rate " + std::to_string(value)); }
    void enqueue(std::uint32_t sequence, const std::uint8_t* payload, std::uint32_t length) override {
        events.push_back("frame " + std::to_string(sequence));
        frames.push_back({sequence, Bytes(payload, payload + length)});
        queued += length;
    }
    std::uint64_t queued_bytes() const override { return queued; }

    std::vector<std::string> events;
    std::vector<Frame> frames;
    std::uint64_t queued = 0;
};

// Feeds `input` in pieces of `split` bytes (0: all at once), parsing after each piece as
// the play loop would; returns the error code, or "" when every piece was taken.
std::string feed(FrameInput& input, FrameSink& sink, const Bytes& bytes, std::size_t split) {
    const std::size_t step = split == 0 ? bytes.size() : split;
    return error_of([&] {
        for (std::size_t at = 0; at < bytes.size(); at += step) {
            input.append(bytes.data() + at, std::min(step, bytes.size() - at));
            input.parse(sink);
        }
    });
}

const std::size_t kSplits[] = {0, 1, 3, 7, 8, 9, 4096};

struct StreamCase {
    const char* name;
    Bytes stream;
    std::string error;                // "" when the whole stream is accepted
    std::vector<std::string> events;  // what reached the sink, in order
    std::size_t left;                 // bytes still buffered at the end
};

class FrameStream : public testing::TestWithParam<StreamCase> {};

TEST_P(FrameStream, SameOutcomeForEverySplit) {
    const StreamCase& c = GetParam();
    for (std::size_t split : kSplits) {
        SCOPED_TRACE("split " + std::to_string(split));
        FrameInput input;
        RecordingSink sink;
        EXPECT_EQ(feed(input, sink, c.stream, split), c.error);
        EXPECT_EQ(sink.events, c.events);
        if (c.error.empty()) {
            EXPECT_EQ(input.buffered(), c.left);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, FrameStream,
    testing::Values(
        StreamCase{"every_allowed_rate",
                   rate(1000) + rate(1080) + rate(1100) + rate(1150) + rate(1200) + rate(1250),
                   "",
                   {"rate 1000", "rate 1080", "rate 1100", "rate 1150", "rate 1200", "rate 1250"},
                   0},
        StreamCase{"rate_0", rate(0), "invalid_playback_rate", {}, 0},
        StreamCase{"rate_999", rate(999), "invalid_playback_rate", {}, 0},
        StreamCase{"rate_1001", rate(1001), "invalid_playback_rate", {}, 0},
        StreamCase{"rate_1300", rate(1300), "invalid_playback_rate", {}, 0},
        StreamCase{"rate_as_ratio", rate(1), "invalid_playback_rate", {}, 0},
        StreamCase{"bad_rate_after_good_frames",
                   audio(0, 2) + rate(1200) + rate(1500),
                   "invalid_playback_rate",
                   {"frame 0", "rate 1200"},
                   0},
        StreamCase{"rate_takes_no_sequence",
                   rate(1200) + audio(0, 4) + rate(1000) + audio(1, 2),
                   "",
                   {"rate 1200", "frame 0", "rate 1000", "frame 1"},
                   0},
        StreamCase{"largest_frame", audio(0, 192000), "", {"frame 0"}, 0},
        StreamCase{"first_sequence_1", audio(1, 2), "output_backlog_or_sequence", {}, 0},
        StreamCase{"repeated_sequence", audio(0, 2) + audio(0, 2), "output_backlog_or_sequence", {"frame 0"}, 0},
        StreamCase{"skipped_sequence", audio(0, 2) + audio(2, 2), "output_backlog_or_sequence", {"frame 0"}, 0},
        StreamCase{"partial_payload_waits", audio(0, 2) + header(10, 1) + Bytes(9, 0), "", {"frame 0"}, 17},
        StreamCase{"partial_header_waits", audio(0, 2) + Bytes{2, 0, 0}, "", {"frame 0"}, 3}),
    [](const testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

// A bad length is refused on the header alone: no payload needs to follow.
TEST(FrameHeader, BadLengthRefusedAsSoonAsTheHeaderIsIn) {
    for (std::uint32_t length : {192002u, 3u, 1u, 0xFFFFFFFFu, 0x80000000u}) {
        SCOPED_TRACE(length);
        FrameInput input;
        RecordingSink sink;
        const Bytes head = header(length, 0);
        input.append(head.data(), 7);
        EXPECT_NO_THROW(input.parse(sink));
        input.append(head.data() + 7, 1);
        EXPECT_EQ(error_of([&] { input.parse(sink); }), "invalid_pcm_frame");
        EXPECT_TRUE(sink.events.empty());
    }
}

TEST(FrameHeader, FrameLimitIsAParameter) {
    FrameInput input(16, 64);
    RecordingSink sink;
    EXPECT_EQ(feed(input, sink, audio(0, 16) + audio(1, 18), 0), "invalid_pcm_frame");
    EXPECT_EQ(sink.events, std::vector<std::string>{"frame 0"});
}

TEST(FrameAssembly, SplitFramesArriveWhole) {
    const Bytes stream = audio(0, 10, 1) + rate(1080) + audio(1, 1000, 50) + audio(2, 2, 200);
    for (std::size_t split : kSplits) {
        SCOPED_TRACE(split);
        FrameInput input;
        RecordingSink sink;
        ASSERT_EQ(feed(input, sink, stream, split), "");
        ASSERT_EQ(sink.frames.size(), 3u);
        EXPECT_EQ(sink.frames[0].payload, payload(10, 1));
        EXPECT_EQ(sink.frames[1].payload, payload(1000, 50));
        EXPECT_EQ(sink.frames[2].payload, (Bytes{200, 201}));
        EXPECT_EQ(input.next_sequence(), 3u);
        EXPECT_TRUE(input.empty());
    }
}

// The backlog counts what the queue side still holds, not what was ever sent.
TEST(FrameBacklog, LimitIsInclusive) {
    struct Case {
        std::uint64_t held;
        std::uint32_t length;
        bool accepted;
    };
    for (const Case& c : {Case{380000, 4000, true}, Case{380000, 4002, false}, Case{0, 192000, true},
                          Case{192000, 192000, true}, Case{192002, 192000, false}, Case{384000, 2, false}}) {
        SCOPED_TRACE(std::to_string(c.held) + " + " + std::to_string(c.length));
        FrameInput input;
        RecordingSink sink;
        sink.queued = c.held;
        EXPECT_EQ(feed(input, sink, audio(0, c.length), 0), c.accepted ? "" : "output_backlog_or_sequence");
        EXPECT_EQ(sink.frames.size(), c.accepted ? 1u : 0u);
    }
}

TEST(FrameBacklog, AcknowledgedFramesMakeRoomAgain) {
    FrameInput input;
    RecordingSink sink;
    ASSERT_EQ(feed(input, sink, audio(0, 192000) + audio(1, 192000), 0), "");
    EXPECT_EQ(feed(input, sink, audio(2, 2), 0), "output_backlog_or_sequence");

    FrameInput again;
    RecordingSink drained;
    ASSERT_EQ(feed(again, drained, audio(0, 192000) + audio(1, 192000), 0), "");
    drained.queued -= 192000;  // frame 0 acknowledged
    EXPECT_EQ(feed(again, drained, audio(2, 192000), 0), "");
}

// What the end-of-input check sees after the last parse step.
TEST(FrameEnd, PartialFrameAtEndOfInputIsTruncated) {
    struct Case {
        const char* name;
        Bytes stream;
        const char* error;
    };
    for (const Case& c :
         {Case{"nothing", {}, ""}, Case{"complete frame", audio(0, 4), ""},
          Case{"three bytes", Bytes{1, 2, 3}, "truncated_frame"}, Case{"header only", header(4, 0), "truncated_frame"},
          Case{"half a payload", audio(0, 4) + header(8, 1) + Bytes(4, 0), "truncated_frame"}}) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        ASSERT_EQ(::write(fds[1], c.stream.data(), c.stream.size()), static_cast<ssize_t>(c.stream.size()));
        ::close(fds[1]);

        FrameInput input;
        RecordingSink sink;
        const std::string error = error_of([&] {
            for (int pass = 0; pass < 10 && !input.ended(); ++pass) {
                input.read(fds[0]);
                input.parse(sink);
                input.check_end();
            }
        });
        ::close(fds[0]);
        EXPECT_TRUE(input.ended());
        EXPECT_EQ(error, c.error);
    }
}

// Descriptors that answer every poll at once and never deliver a byte: one read step
// ends the input with input_failed rather than letting the loop spin.
TEST(FrameRead, UnreadableInputIsInputFailed) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    ::close(pipe_fds[0]);                                  // its write end now reports POLLERR
    const int write_only = ::open("/dev/null", O_WRONLY);  // always ready, read fails with EBADF
    ASSERT_GE(write_only, 0);
    constexpr int kClosed = 4000;  // POLLNVAL
    ASSERT_EQ(::fcntl(kClosed, F_GETFD), -1);

    const std::pair<const char*, int> cases[] = {
        {"read fails", write_only}, {"not open", kClosed}, {"error without data", pipe_fds[1]}};
    for (const auto& [name, fd] : cases) {
        SCOPED_TRACE(name);
        FrameInput input;
        EXPECT_EQ(error_of([&] { input.read(fd); }), "input_failed");
    }
    ::close(write_only);
    ::close(pipe_fds[1]);
}

TEST(FrameRead, NothingAvailableReadsNothing) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    FrameInput input;
    input.read(fds[0]);
    EXPECT_FALSE(input.ended());
    EXPECT_TRUE(input.empty());
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
}  // namespace tavrel_audio
