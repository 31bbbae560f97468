// The output queue of a Mac: an Audio Toolbox output queue bound to a BlackHole device,
// with time-pitch, the frames it holds, and the clock that tells when each has played.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/api/AudioToolbox.h"
#include "src/coreaudio/playback_io.h"
#include "src/playback/playback_progress.h"
#include "src/system/output.h"

namespace tavrel_mac {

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
// time-pitch enabled and bypassed. It reports a frame played once the queue has handed
// its buffer back and its clock has passed the frame's end. Main thread only, apart
// from output_callback.
class PlaybackQueue final : public tavrel_audio::system::OutputQueue {
public:
    // Raises "CoreAudio error N" when the queue cannot be made or set up, and what
    // binding raises.
    PlaybackQueue(std::string uid, AudioObjectID device);

    // No frame is waiting to be reported played.
    bool idle() const { return pending_.empty(); }

    void supervise_device() override;
    void take_played(std::vector<std::uint32_t>& played) override;
    void check_progress() override;
    void set_rate(std::uint32_t rate) override;
    void enqueue(std::uint32_t sequence, const std::uint8_t* payload, std::uint32_t length,
                 std::vector<std::uint32_t>& played) override;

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
    // The oldest pending frame has played: its sequence goes to `played`, its buffer back.
    void release_front(std::vector<std::uint32_t>& played);
    void restart(std::vector<std::uint32_t>& played);

    const std::string uid_;
    const AudioObjectID device_;
    // Declared before the queue so that the frames go only after the queue, which
    // points at them, has been disposed.
    std::deque<std::unique_ptr<PlaybackFrame>> pending_;  // enqueue order, oldest first
    QueueOwner queue_;
    std::optional<TimelineOwner> timeline_;  // made right after the queue, gone before it
    bool started_ = false;                   // set by the first enqueued frame
    // Samples enqueued since the queue last started, and its first clock reading since.
    double enqueued_since_start_ = 0;
    std::optional<double> first_reading_;
    tavrel_audio::PlaybackProgress progress_{Clock::now()};
};

}  // namespace tavrel_mac
