// Everything of play that runs on the audio queue's own thread: the frame it marks
// played, and the output callback that marks it. The no-allocation, no-lock review of the
// play direction reads this file.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "platform/api/AudioToolbox.h"

namespace tavrel_mac {

// One audio frame handed to the queue. Destroying it does not free its buffer: the
// buffer is freed when the frame has played, or goes with the queue.
struct PlaybackFrame {
    AudioQueueBufferRef buffer = nullptr;
    // Written (release) by the queue's thread in output_callback once the queue has
    // returned the buffer; read (acquire) by the main thread.
    std::atomic<bool> played{false};
    std::uint32_t sequence = 0;
    // Queue sample time at which the frame's last sample ends; unknown while the queue
    // gave no start time for it and its clock has not been read since it started.
    std::optional<double> end_sample;
    // Samples enqueued since the queue started, this frame's included: its end from the
    // first clock reading after the start, when the queue gave no start time.
    double end_after_start = 0;
};

// The queue's output callback; `buffer->mUserData` is the buffer's PlaybackFrame. Runs
// on the queue's own thread: one atomic store, no allocation, no lock, no system call.
void output_callback(void* user_data, AudioQueueRef queue, AudioQueueBufferRef buffer) noexcept;

}  // namespace tavrel_mac
