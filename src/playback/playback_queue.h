// The queue side of `play`: the output audio queue bound to the BlackHole device, the
// frames it holds, the real-time callback that marks them played, and their
// acknowledgements on standard output.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "platform/api/AudioToolbox.h"
#include "src/playback/frame_input.h"
#include "src/playback/playback_progress.h"
#include "src/process/lifetime.h"

namespace tavrel_audio {

// One audio frame handed to the queue. Destroying it does not free its buffer: the
// buffer is freed when the frame is acknowledged, or goes with the queue.
struct PlaybackFrame {
    AudioQueueBufferRef buffer = nullptr;
    // Written (release) by the queue's thread in output_callback once the queue has
    // returned the buffer; read (acquire) by the main thread.
    std::atomic<bool> played{false};
    std::uint32_t sequence = 0;
    std::uint32_t bytes = 0;
    // Queue sample time at which the frame's last sample ends; unknown while the queue
    // gave no start time for it and its clock has not been read since it started.
    std::optional<double> end_sample;
    // Samples enqueued since the queue started, this frame's included: its end from the
    // first clock reading after the start, when the queue gave no start time.
    double end_after_start = 0;
};

// The queue's output callback; `buffer->mUserData` is the buffer's PlaybackFrame. Runs
// on the queue's own thread: no allocation, no lock, no system call.
void output_callback(void* user_data, AudioQueueRef queue, AudioQueueBufferRef buffer) noexcept;

// Owns the queue: stops it at once and disposes of it on every way out. After the
// dispose no callback runs, so the frames it pointed at may go.
class QueueOwner {
public:
    QueueOwner() = default;
    ~QueueOwner();
    QueueOwner(const QueueOwner&) = delete;
    QueueOwner& operator=(const QueueOwner&) = delete;

    AudioQueueRef* slot() { return &queue_; }
    AudioQueueRef get() const { return queue_; }

private:
    AudioQueueRef queue_ = nullptr;
};

// Owns the timeline through which the queue reports breaks in its clock; disposes of
// it before the queue goes (declare it after the queue's owner).
class TimelineOwner {
public:
    // Raises "CoreAudio error N" when the queue cannot make one.
    explicit TimelineOwner(AudioQueueRef queue);
    ~TimelineOwner();
    TimelineOwner(const TimelineOwner&) = delete;
    TimelineOwner& operator=(const TimelineOwner&) = delete;

    AudioQueueTimelineRef get() const { return timeline_; }
    // Replaces the timeline with a new one, which hears only of later breaks.
    void renew();

private:
    AudioQueueRef queue_;
    AudioQueueTimelineRef timeline_ = nullptr;
};

// The queue of one play run, bound to the device `uid` (object `device`), with
// time-pitch enabled and bypassed. The parse step hands it frames and rates; the play
// loop asks it to supervise the device, acknowledge what has played and check that the
// clock moves. Main thread only, apart from output_callback.
class PlaybackQueue final : public FrameSink {
public:
    // Raises "CoreAudio error N" when the queue cannot be made or set up, and what
    // binding raises.
    PlaybackQueue(const Lifetime& lifetime, std::string uid, AudioObjectID device);

    // No frame is waiting to be acknowledged.
    bool idle() const { return pending_.empty(); }

    // Raises "output_removed" when the device has gone or changed its UID, and
    // "output_changed" when the queue no longer plays into it.
    void supervise_device() const;

    // Acknowledges, in order, the frames the queue has returned and its clock has
    // passed, and notes whether the queue is making progress. Raises
    // "output_clock_changed" on a discontinuity of the clock.
    void acknowledge_finished();

    // Raises "output_stalled" when frames are pending and, as of the last
    // acknowledge_finished, the queue had made no progress (PlaybackProgress) for more
    // than ten seconds.
    void check_progress() const;

    void apply_rate(std::uint32_t rate) override;
    void enqueue(std::uint32_t sequence, const std::uint8_t* payload, std::uint32_t length) override;
    std::uint64_t queued_bytes() const override { return queued_bytes_; }

private:
    using Clock = std::chrono::steady_clock;

    bool any_unplayed() const;
    void set_bypass(UInt32 value);
    // The queue's sample time now, when the clock reports a valid one. Sets
    // *discontinuity when the timeline reports a break since the last reading.
    std::optional<double> sample_time(bool* discontinuity) const;
    // Places the frames the queue gave no start time for, from `reading`, the first
    // valid reading of its clock since it started.
    void place(double reading);
    void release_front();
    void restart();

    const Lifetime& lifetime_;
    const std::string uid_;
    const AudioObjectID device_;
    // Declared before the queue so that the frames go only after the queue, which
    // points at them, has been disposed.
    std::deque<std::unique_ptr<PlaybackFrame>> pending_;  // enqueue order, oldest first
    QueueOwner queue_;
    std::optional<TimelineOwner> timeline_;  // made right after the queue, gone before it
    std::uint64_t queued_bytes_ = 0;         // sum of `bytes` over pending_
    bool started_ = false;                   // set by the first enqueued frame
    // Samples enqueued since the queue last started, and its first clock reading since.
    double enqueued_since_start_ = 0;
    std::optional<double> first_reading_;
    PlaybackProgress progress_{Clock::now()};
};

}  // namespace tavrel_audio
