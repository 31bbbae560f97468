// The wire format of `play`, both ways. Standard input carries frames back to back, each
// an 8-byte header (payload length, then sequence number or rate, both 32-bit
// little-endian) and for audio frames a payload of 24 kHz mono 16-bit PCM; a length of 0
// marks a rate frame. Standard output carries one 8-byte acknowledgement per played
// frame: "TVR1" and its sequence number, little-endian, in order.
//
// Reading never blocks the play loop: each pass reads what has arrived, parses every
// complete frame and leaves a partial one for a later pass.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "src/process/lifetime.h"

namespace tavrel_audio {

// The largest audio frame: 96000 samples, 4 seconds.
inline constexpr std::uint32_t kMaxFrameBytes = 192000;
// The most audio the queue may hold unacknowledged: 8 seconds at normal speed.
inline constexpr std::uint64_t kMaxQueuedBytes = 384000;

// True for the rates in thousandths that a rate frame may carry.
bool allowed_rate(std::uint32_t rate);

// What the parse step hands complete frames to: the play command's queue.
class FrameSink {
public:
    virtual ~FrameSink() = default;
    // `rate` is one of the allowed rates.
    virtual void apply_rate(std::uint32_t rate) = 0;
    // Takes a complete, checked audio frame; counts its length in queued_bytes() until
    // it has been acknowledged.
    virtual void enqueue(std::uint32_t sequence, const std::uint8_t* payload, std::uint32_t length) = 0;
    // Payload bytes handed to enqueue() and not yet acknowledged.
    virtual std::uint64_t queued_bytes() const = 0;
};

class FrameInput {
public:
    // The limits are parameters so that a fuzzer can reach them with small inputs.
    explicit FrameInput(std::uint32_t frame_limit = kMaxFrameBytes, std::uint64_t queued_limit = kMaxQueuedBytes);

    // One read step: once input has ended, sleeps 5 ms; otherwise waits up to 5 ms for
    // `fd` and makes at most one read of up to 8192 bytes. End of file sets ended().
    // Throws "input_failed" when the read fails with anything but EINTR or EAGAIN, and
    // when `fd` is not open (POLLNVAL) or reports an error with nothing to read (POLLERR).
    void read(int fd = 0);

    // Appends bytes as if a read had returned them.
    void append(const void* data, std::size_t size);

    // Parses every complete frame at the front of the buffer, handing each to `sink`.
    // Throws "invalid_playback_rate", "invalid_pcm_frame" (as soon as a header is in)
    // and "output_backlog_or_sequence"; anything `sink` throws passes through.
    void parse(FrameSink& sink);

    // The check after each parse step: throws "truncated_frame" when input has ended
    // with a partial frame buffered.
    void check_end() const;

    bool ended() const { return input_ended_; }
    bool empty() const { return buffer_.empty(); }
    std::size_t buffered() const { return buffer_.size(); }
    std::uint64_t next_sequence() const { return next_sequence_; }

private:
    std::uint32_t frame_limit_;
    std::uint64_t queued_limit_;
    std::vector<std::uint8_t> buffer_;  // unparsed input, oldest byte first
    std::array<std::uint8_t, 8192> scratch_{};
    bool input_ended_ = false;
    std::uint64_t next_sequence_ = 0;  // never wraps: after 2^32 frames no sequence matches
};

// The acknowledgement of frame `sequence`.
std::array<std::uint8_t, 8> acknowledgement(std::uint32_t sequence);

// The output side (acknowledger.cpp): keeps the frames handed to the queue until the
// queue reports them played, and answers each with its acknowledgement. Main thread only.
class Acknowledger {
public:
    // Writes to `fd` (standard output) with write_all under `lifetime`.
    explicit Acknowledger(const Lifetime& lifetime, int fd = 1) : lifetime_(lifetime), fd_(fd) {}

    // Frame `sequence` of `bytes` payload bytes was handed to the queue.
    void track(std::uint32_t sequence, std::uint32_t bytes);

    // Writes the acknowledgements of `played` (what the queue reported, oldest first) and
    // empties it. Raises what write_all raises (the rest is then never written: the run
    // ends), and std::logic_error for a report of a frame that is not the oldest one
    // tracked (a queue that broke its word).
    void acknowledge(std::vector<std::uint32_t>& played);

    // Payload bytes tracked and not yet acknowledged.
    std::uint64_t queued_bytes() const { return queued_bytes_; }
    // Nothing tracked is waiting for its acknowledgement.
    bool idle() const { return tracked_.empty(); }

private:
    const Lifetime& lifetime_;
    const int fd_;
    std::deque<std::pair<std::uint32_t, std::uint32_t>> tracked_;  // (sequence, bytes), oldest first
    std::uint64_t queued_bytes_ = 0;                               // sum of the bytes tracked
};

}  // namespace tavrel_audio
