// The playback frame parser on arbitrary bytes in arbitrary splits.
//
// The first byte sets a small frame limit, so that the limit and the backlog are within
// reach of short inputs; the second seeds the split of the rest into reads. The same
// bytes are also parsed in one piece: however the input is split, the frames, rates and
// the error must come out the same, and no accepted frame may break a rule.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/playback/frame_input.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

// Stands in for the queue: keeps what it was given and acknowledges the oldest frame
// after every second enqueue, so the backlog both fills and drains.
class StubQueue : public tavrel_audio::FrameSink {
public:
    StubQueue(std::uint32_t frame_limit, std::uint64_t queued_limit)
        : frame_limit_(frame_limit), queued_limit_(queued_limit) {}

    void apply_rate(std::uint32_t rate) override {
        require(tavrel_audio::allowed_rate(rate));
        log.push_back(0);
        log.push_back(rate);
    }

    void enqueue(std::uint32_t sequence, const std::uint8_t* payload, std::uint32_t length) override {
        require(length != 0 && length % 2 == 0 && length <= frame_limit_);
        require(sequence == enqueued_);
        require(queued_ + length <= queued_limit_);
        std::uint32_t sum = 0;
        for (std::uint32_t i = 0; i < length; ++i) sum = sum * 31 + payload[i];
        log.push_back(length);
        log.push_back(sequence);
        log.push_back(sum);
        held_.push_back(length);
        queued_ += length;
        if (++enqueued_ % 2 == 0) {
            queued_ -= held_.front();
            held_.pop_front();
        }
    }

    std::uint64_t queued_bytes() const override { return queued_; }

    std::vector<std::uint32_t> log;  // what reached the queue, in order

private:
    std::uint32_t frame_limit_;
    std::uint64_t queued_limit_;
    std::deque<std::uint32_t> held_;
    std::uint64_t queued_ = 0;
    std::uint32_t enqueued_ = 0;
};

struct Outcome {
    std::vector<std::uint32_t> log;
    std::string error;
    std::size_t left = 0;
};

// Parses `bytes` in pieces whose sizes come from `seed` (0: in one piece).
Outcome parse(const std::uint8_t* bytes, std::size_t size, std::uint32_t frame_limit, std::uint32_t seed) {
    tavrel_audio::FrameInput input(frame_limit, 2ULL * frame_limit);
    StubQueue queue(frame_limit, 2ULL * frame_limit);
    Outcome outcome;
    std::uint32_t state = seed;
    try {
        std::size_t at = 0;
        while (at < size) {
            std::size_t piece = size - at;
            if (seed != 0) {
                state = state * 1103515245U + 12345U;
                piece = std::min<std::size_t>(piece, 1 + (state >> 16) % 24);
            }
            input.append(bytes + at, piece);
            at += piece;
            input.parse(queue);
            // What is left unparsed is at most one incomplete frame.
            require(input.buffered() < 8 + std::size_t{frame_limit});
        }
    } catch (const std::runtime_error& error) {
        outcome.error = error.what();
        require(outcome.error == "invalid_playback_rate" || outcome.error == "invalid_pcm_frame" ||
                outcome.error == "output_backlog_or_sequence");
    }
    outcome.log = std::move(queue.log);
    outcome.left = input.buffered();
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint32_t frame_limit = 2U * (std::uint32_t{data[0]} + 1U);  // 2 to 512 bytes
    const std::uint32_t seed = data[1] + 1U;
    const Outcome whole = parse(data + 2, size - 2, frame_limit, 0);
    const Outcome split = parse(data + 2, size - 2, frame_limit, seed);
    require(whole.error == split.error);
    require(whole.log == split.log);
    if (whole.error.empty()) require(whole.left == split.left);
    return 0;
}
