// Whether the play queue is still playing the frames it holds. Progress is the queue's
// clock moving on through the pending audio, or a frame acknowledged, or a frame
// enqueued into an empty queue. Each check takes its time before it reads the clock,
// so time the process spent suspended after a reading (SIGSTOP, job control) is never
// counted against the queue: the first reading after a suspension shows the clock
// moved on, even when the queue's thread, stopped too, has not yet handed the frames
// back.
#pragma once

#include <chrono>
#include <optional>

namespace tavrel_audio {

class PlaybackProgress {
public:
    using Clock = std::chrono::steady_clock;

    // More than this without progress while frames are pending is a stall.
    static constexpr std::chrono::nanoseconds kStallLimit{10000000000};

    explicit PlaybackProgress(Clock::time_point now) : last_progress_(now), checked_(now) {}

    // A check begins at `now`, before the clock is read.
    void begin_check(Clock::time_point now) { checked_ = now; }

    // The clock read `sample` in this check; the newest pending frame ends at
    // `newest_end`. Past that end the clock moving on is no progress: only the frames
    // coming back are.
    void clock_read(double sample, double newest_end) {
        if (last_sample_ && sample > *last_sample_ && *last_sample_ < newest_end) last_progress_ = checked_;
        last_sample_ = sample;
    }

    // A frame was acknowledged in this check.
    void acknowledged() { last_progress_ = checked_; }

    // Frames start to be pending at `now` (enqueued into an empty queue), or the queue
    // gave up everything it held at `now`.
    void restart_at(Clock::time_point now) { last_progress_ = now; }

    // The queue was started: its clock counts from zero, the first time and after
    // every stop.
    void clock_started() { last_sample_ = 0; }

    // As of the last check, more than kStallLimit has passed without progress.
    bool stalled() const { return checked_ - last_progress_ > kStallLimit; }

private:
    Clock::time_point last_progress_;
    Clock::time_point checked_;
    std::optional<double> last_sample_;  // the last reading since the clock started
};

}  // namespace tavrel_audio
