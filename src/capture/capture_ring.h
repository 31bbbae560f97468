// The capture ring: a lock-free single-producer, single-consumer byte ring that carries
// the tap's samples from the aggregate device's real-time I/O thread (`input_callback`)
// to the main thread (`take_frames`, called by the drain step).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/api/CoreAudio.h"

namespace tavrel_audio {

struct CaptureRing {
    static constexpr std::uint64_t kCapacity = 1 << 20;  // 1 MiB

    // The byte at position p lives at data[p % kCapacity]. Written by the I/O thread
    // (between the positions it owns), read by the main thread (between its own).
    std::uint8_t data[kCapacity];
    // Bytes stored since the pass began. Stored (release) only by `input_callback`,
    // after the bytes are in `data`; loaded (acquire) by the main thread.
    std::atomic<std::uint64_t> write_position{0};
    // Bytes taken out since the pass began. Stored (release) only by the main thread,
    // after it has copied the bytes out; loaded (acquire) by `input_callback`.
    std::atomic<std::uint64_t> read_position{0};
    // Set (seq_cst) by `input_callback` when it refuses a block for want of room or of
    // data; read by the main thread once per supervision iteration; cleared only by `reset`.
    std::atomic<bool> overflow{false};
    // Set (seq_cst) by `input_callback` when a block does not have the pass's layout: not
    // a whole number of frames, or more than one buffer. The format changed under the
    // pass, so that block and every later one are dropped until the main thread, which
    // reads this once per supervision iteration, rebuilds. Cleared only by `reset`.
    std::atomic<bool> layout_changed{false};
    // I/O cycles the procedure has been called for since the pass began, whatever they
    // held. Stored (relaxed) only by `input_callback`; read by the main thread to tell a
    // device that runs from one that never does.
    std::atomic<std::uint64_t> cycles{0};
    // Bytes per frame of the pass's tap format (1 to 8). Written by the main thread
    // before the I/O procedure is registered and left alone until it is destroyed.
    std::uint32_t frame_bytes = 1;

    // Main thread, while no I/O procedure is registered: empties the ring and clears
    // its contents for a new pass with frames of `bytes_per_frame` bytes.
    void reset(std::uint32_t bytes_per_frame);
};

// The aggregate device's I/O procedure; `client` is the CaptureRing. Copies the one input
// buffer into the ring, whole or not at all. A block that is not a whole number of frames
// or comes as more than one buffer sets `layout_changed`; from then on nothing is copied.
// A block that does not fit or has no data is refused and sets `overflow`. An absent
// list, a list without buffers and an empty buffer are ignored.
// Runs on the real-time thread: no allocation, lock, system call or logging. Always 0.
OSStatus input_callback(AudioObjectID device, const AudioTimeStamp* now, const AudioBufferList* input,
                        const AudioTimeStamp* input_time, AudioBufferList* output, const AudioTimeStamp* output_time,
                        void* client) noexcept;

// Main thread: copies up to `max_frames` whole frames out of the ring into `out` (which
// must hold max_frames * frame_bytes bytes) and releases them to the producer. Returns
// the number of frames taken, 0 when less than one frame is waiting.
std::uint32_t take_frames(CaptureRing& ring, void* out, std::uint32_t max_frames) noexcept;

}  // namespace tavrel_audio
