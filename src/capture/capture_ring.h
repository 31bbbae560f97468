// The capture ring: a lock-free single-producer, single-consumer byte ring that carries
// the meeting's samples from the platform's real-time audio thread (the producer, through
// the capture source) to the main thread (the consumer, through the drain step), and the
// wake-up by which the producer ends the consumer's wait for them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "src/system/wakeup.h"

namespace tavrel_audio {

struct CaptureRing {
    static constexpr std::uint64_t kCapacity = 1 << 20;  // 1 MiB

    // The byte at position p lives at data[p % kCapacity]. Written by the audio thread
    // (between the positions it owns), read by the main thread (between its own).
    std::uint8_t data[kCapacity];
    // Bytes stored since the pass began. Stored (seq_cst, which orders it before the look
    // at `consumer_waiting`) only by push(), after the bytes are in `data`; loaded
    // (acquire) by the main thread.
    std::atomic<std::uint64_t> write_position{0};
    // Bytes taken out since the pass began. Stored (release) only by the main thread,
    // after it has copied the bytes out; loaded (acquire) by push().
    std::atomic<std::uint64_t> read_position{0};
    // Set (seq_cst) by push() when it refuses a block for want of room or of data; read by
    // the main thread once per supervision pass; cleared only by `reset`.
    std::atomic<bool> overflow{false};
    // Set (seq_cst) by the audio thread when a block does not have the pass's layout: not
    // a whole number of frames, or (as the platform tells) not one stream of them. The
    // format changed under the pass, so that block and every later one are dropped until
    // the main thread, which reads this once per supervision pass, rebuilds. Cleared only
    // by `reset`.
    std::atomic<bool> layout_changed{false};
    // Cycles the audio thread has run since the pass began, whatever they held. Stored
    // (relaxed) only by the audio thread; read by the main thread to tell a source that
    // runs from one that never does.
    std::atomic<std::uint64_t> cycles{0};
    // Bytes per frame of the pass's format (at least 1). Written by the main thread before
    // the audio thread starts and left alone until it has stopped.
    std::uint32_t frame_bytes = 1;
    // Set (seq_cst) by the main thread just before it waits for frames; taken back by
    // whichever side comes first: the audio thread, after it stored, refused or flagged a
    // block (and it then signals the wake-up), or the main thread once its wait is over.
    // So the audio thread signals only a waiting consumer, at most once per wait.
    std::atomic<bool> consumer_waiting{false};
    // Signalled by the audio thread for a waiting consumer. Made by the main thread before the audio
    // thread first starts and kept as long as the ring (a ring kept for a thread that
    // could not be stopped keeps its wake-up too); null: the consumer sleeps its bound.
    std::unique_ptr<system::Wakeup> wakeup;

    // Main thread, while no audio thread writes into the ring: empties it and clears its
    // contents for a new pass with frames of `bytes_per_frame` bytes.
    void reset(std::uint32_t bytes_per_frame);

    // ---- the producer: the platform's audio thread. No allocation, lock or logging; the
    // only system call is the wake-up's signal, and only for a consumer that waits.

    // One cycle of the audio thread, whatever it delivers.
    void count_cycle() noexcept { cycles.store(cycles.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
    // The audio thread met a block that is not in the pass's layout.
    void mark_layout_changed() noexcept;
    // Stores one block whole, or not at all. A block that is not a whole number of frames
    // marks the layout changed; from then on nothing is stored. A block that does not fit,
    // or has no data, is refused and sets `overflow`. An empty block is ignored.
    void push(const void* bytes, std::uint64_t size) noexcept;

    // ---- the consumer: the main thread.

    // Copies up to `max_frames` whole frames into `out` (which must hold max_frames *
    // frame_bytes bytes) and releases them to the producer. Returns the number of frames
    // taken, 0 when less than one frame is waiting.
    std::uint32_t take(void* out, std::uint32_t max_frames) noexcept;
    // Returns at once when a frame is waiting or a flag is set; otherwise waits until the
    // producer stores or refuses a block, or `bound` has passed. May return early; never
    // much later than `bound`.
    void wait_for_frames(std::chrono::nanoseconds bound) noexcept;

private:
    // The producer's half of the wait: signals a consumer that waits.
    void wake() noexcept;
};

// The consumer's take, as a free function: what the drain step and the tests call.
inline std::uint32_t take_frames(CaptureRing& ring, void* out, std::uint32_t max_frames) noexcept {
    return ring.take(out, max_frames);
}

}  // namespace tavrel_audio
