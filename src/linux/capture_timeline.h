// Keeps what a capture stream delivers on the graph's clock, cycle by cycle.
//
// A PipeWire graph is driven by one clock at a time, and our capture stream moves
// between drivers as the meeting's streams come and go: the server's idle driver while
// nothing is linked, the sink's clock while the app plays. Each driver's cycles tile its
// own clock exactly, but two drivers run at different phases, so at a move the first
// cycle of the new driver starts before the last cycle of the old one has ended (an
// overlap) or some time after it (a gap). Worse, the first cycle after a move is often
// handed to the stream with the old driver's clock reading still in place (the same
// clock time as the cycle before it, and in the new driver's quantum), so its own time
// is unknown when it arrives.
//
// The parent lines the capture up with real time, so the delivered timeline must stay
// on the clock across moves. Within one driver nothing is touched: its cycles follow
// each other sample for sample, whatever the jitter of its wake-ups. At a move:
// - a gap is filled with silence;
// - an overlap is owed, and paid by dropping digital silence (a cycle of all zeros,
//   which is what the graph gives while nothing of the app is linked); sound is dropped
//   only once more than a cycle is owed, so the timeline stays within a cycle of the
//   clock and no sound is lost at a stream's start;
// - a cycle with a stale clock reading is held back and placed to end where the next
//   cycle with a fresh reading begins.
//
// Everything here runs on the real-time thread: no allocation, lock, system call or
// logging; the hold buffer is part of the object.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>

namespace tavrel_linux {

// Where the samples of a cycle go: called with `frames` frames of `channels`
// interleaved floats, on the real-time thread.
using CaptureBlock = void (*)(void* user, const float* samples, std::uint32_t frames, std::uint32_t channels) noexcept;

// The graph's clock as a cycle sees it.
struct CycleClock {
    std::int64_t nsec = 0;    // the cycle's start on the monotonic clock
    std::uint64_t ticks = 0;  // the stream's position in frames: advances by each cycle's frames while one
                              // driver runs, and stands still at a change of driver
    std::uint32_t rate = 0;   // frames per second of nsec and ticks; 0 when the stream has no clock yet
};

class CaptureTimeline {
public:
    // The largest cycle held back: PipeWire's largest quantum (clock.quantum-limit) in
    // stereo. A larger stale cycle goes on where the timeline ends, uncorrected.
    static constexpr std::uint32_t kMaxHeldFrames = 8192;
    static constexpr std::uint32_t kMaxHeldChannels = 2;

    CaptureTimeline(CaptureBlock block, void* user) : block_(block), user_(user) {}

    // One cycle of the stream, in the order the graph ran them.
    void cycle(const CycleClock& clock, const float* samples, std::uint32_t frames, std::uint32_t channels) noexcept;

    // Counted on the real-time thread, read by anyone.
    struct Counts {
        std::uint64_t filled = 0;           // frames of silence put into gaps
        std::uint64_t dropped_silence = 0;  // frames of digital silence dropped to pay for overlaps
        std::uint64_t dropped_sound = 0;    // frames with sound dropped (more than a cycle was owed)
        std::uint64_t owed = 0;             // frames delivered ahead of the clock, not yet paid
    };
    Counts counts() const noexcept;

private:
    // Puts a cycle that starts at `start` on the clock after what was delivered; with
    // `correct`, first fills the gap or owes the overlap between them.
    void place(std::int64_t start, std::uint32_t rate, const float* samples, std::uint32_t frames,
               std::uint32_t channels, bool correct) noexcept;
    void deliver(const float* samples, std::uint32_t frames, std::uint32_t channels) noexcept;
    void fill(std::uint64_t frames, std::uint32_t channels) noexcept;
    static std::int64_t duration(std::uint64_t frames, std::uint32_t rate) noexcept;

    CaptureBlock block_;
    void* user_;

    // The real-time thread's alone.
    bool started_ = false;
    CycleClock last_;         // the previous cycle's clock
    std::int64_t end_ = 0;    // where, on the clock, the delivered timeline ends (less what is owed)
    std::uint64_t owed_ = 0;  // frames delivered beyond end_
    std::uint32_t held_frames_ = 0;
    std::uint32_t held_channels_ = 0;
    bool holding_ = false;
    std::array<float, kMaxHeldFrames * kMaxHeldChannels> held_{};

    // Written by the real-time thread, read by anyone.
    std::atomic<std::uint64_t> filled_{0};
    std::atomic<std::uint64_t> dropped_silence_{0};
    std::atomic<std::uint64_t> dropped_sound_{0};
    std::atomic<std::uint64_t> owed_published_{0};
};

}  // namespace tavrel_linux
