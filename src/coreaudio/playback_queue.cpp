#include "src/coreaudio/playback_queue.h"

#include <cstring>
#include <thread>
#include <utility>

#include "src/cli/errors.h"
#include "src/coreaudio/bind.h"
#include "src/coreaudio/properties.h"

namespace tavrel_mac {

namespace code = tavrel_audio::code;
using tavrel_audio::fail;

namespace {

// How long a restart waits for the clock to pass the last frame before it stops the queue.
constexpr std::chrono::milliseconds kRestartWait{300};
constexpr std::chrono::milliseconds kRestartPoll{2};

// 24 kHz mono 16-bit signed little-endian PCM, as the parent sends it.
constexpr AudioStreamBasicDescription kStreamFormat{
    24000.0, kAudioFormatLinearPCM, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked, 2, 1, 2, 1, 16, 0};

}  // namespace

QueueOwner::~QueueOwner() {
    if (queue_ == nullptr) return;
    (void)AudioQueueStop(queue_, true);
    (void)AudioQueueDispose(queue_, true);
}

TimelineOwner::TimelineOwner(AudioQueueRef queue) : queue_(queue) {
    check(AudioQueueCreateTimeline(queue_, &timeline_));
}

TimelineOwner::~TimelineOwner() {
    if (timeline_ != nullptr) (void)AudioQueueDisposeTimeline(queue_, timeline_);
}

void TimelineOwner::renew() {
    const AudioQueueTimelineRef old = std::exchange(timeline_, nullptr);
    (void)AudioQueueDisposeTimeline(queue_, old);
    check(AudioQueueCreateTimeline(queue_, &timeline_));
}

PlaybackQueue::PlaybackQueue(std::string uid, AudioObjectID device) : uid_(std::move(uid)), device_(device) {
    check(AudioQueueNewOutput(&kStreamFormat, output_callback, nullptr, nullptr, nullptr, 0, queue_.slot()));
    // Only a timeline hears of breaks in the queue's clock; without one the flag of a
    // clock reading is never set.
    timeline_.emplace(queue_.get());
    tavrel_mac::bind(queue_.get(), uid_);

    const UInt32 on = 1;
    const UInt32 algorithm = kAudioQueueTimePitchAlgorithm_Spectral;
    check(AudioQueueSetProperty(queue_.get(), kAudioQueueProperty_EnableTimePitch, &on, sizeof(on)));
    check(AudioQueueSetProperty(queue_.get(), kAudioQueueProperty_TimePitchAlgorithm, &algorithm, sizeof(algorithm)));
    check(AudioQueueSetProperty(queue_.get(), kAudioQueueProperty_TimePitchBypass, &on, sizeof(on)));
    check(AudioQueueSetParameter(queue_.get(), kAudioQueueParam_Pitch, 0.0f));
}

void PlaybackQueue::supervise_device() {
    // A removed device's object is gone: reads of it fail with a bad-object status.
    const auto check_present = [](OSStatus status) {
        if (object_gone(status)) fail(code::output_removed);
        check(status);
    };
    UInt32 alive = 0;
    check_present(read_value(device_, kAudioDevicePropertyDeviceIsAlive, &alive));
    if (alive == 0) fail(code::output_removed);
    std::string uid;
    check_present(read_string_property(device_, kAudioDevicePropertyDeviceUID, &uid));
    if (uid != uid_) fail(code::output_removed);

    if (queue_device(queue_.get(), uid_) != QueueDevice::same) fail(code::output_changed);
}

std::optional<double> PlaybackQueue::sample_time(bool* discontinuity) const {
    AudioTimeStamp now{};
    Boolean jumped = false;
    // Any failure is "no reading now": a queue that is not running, or whose device
    // has not started yet, has no clock to read.
    if (AudioQueueGetCurrentTime(queue_.get(), timeline_->get(), &now, &jumped) != noErr) return std::nullopt;
    if ((now.mFlags & kAudioTimeStampSampleTimeValid) == 0) return std::nullopt;
    if (discontinuity != nullptr) *discontinuity = jumped != 0;
    return now.mSampleTime;
}

void PlaybackQueue::place(double reading) {
    first_reading_ = reading;
    for (const auto& frame : pending_)
        if (!frame->end_sample) frame->end_sample = reading + frame->end_after_start;
}

void PlaybackQueue::take_played(std::vector<std::uint32_t>& played) {
    progress_.begin_check(Clock::now());
    if (!started_ || pending_.empty()) return;
    bool discontinuity = false;
    const std::optional<double> now = sample_time(&discontinuity);
    if (!now) return;
    if (discontinuity) fail(code::output_clock_changed);
    if (!first_reading_) place(*now);
    progress_.clock_read(*now, *pending_.back()->end_sample);
    while (!pending_.empty() && pending_.front()->played.load(std::memory_order_acquire) &&
           *now >= *pending_.front()->end_sample) {
        release_front(played);
        progress_.acknowledged();
    }
}

void PlaybackQueue::check_progress() {
    if (!pending_.empty() && progress_.stalled()) fail(code::output_stalled);
}

void PlaybackQueue::set_rate(std::uint32_t rate) {
    if (rate == 1000) {
        // The rate goes back to 1.0 before the bypass is switched on, so the bypass
        // never plays sped-up audio unstretched.
        check(AudioQueueSetParameter(queue_.get(), kAudioQueueParam_PlayRate, 1.0f));
        set_bypass(1);
    } else {
        set_bypass(0);
        check(AudioQueueSetParameter(queue_.get(), kAudioQueueParam_PlayRate, static_cast<float>(rate) / 1000.0f));
    }
}

void PlaybackQueue::enqueue(std::uint32_t sequence, const std::uint8_t* payload, std::uint32_t length,
                            std::vector<std::uint32_t>& played) {
    const bool playing = started_ && any_unplayed();
    if (started_ && !playing) restart(played);

    auto frame = std::make_unique<PlaybackFrame>();
    frame->sequence = sequence;
    check(AudioQueueAllocateBuffer(queue_.get(), length, &frame->buffer));
    frame->buffer->mUserData = frame.get();
    std::memcpy(frame->buffer->mAudioData, payload, length);
    frame->buffer->mAudioDataByteSize = length;
    PlaybackFrame& added = *frame;
    pending_.push_back(std::move(frame));

    AudioTimeStamp start{};
    check(AudioQueueEnqueueBufferWithParameters(queue_.get(), added.buffer, 0, nullptr, 0, 0, 0, nullptr, nullptr,
                                                &start));
    if (!playing) {
        // The clock starts again from zero with the queue.
        enqueued_since_start_ = 0;
        first_reading_.reset();
    }
    enqueued_since_start_ += length / 2;
    added.end_after_start = enqueued_since_start_;
    // Without a start time (no source says a queue that has not started gives one), the
    // frame plays after everything enqueued since the start: it is placed from the
    // running clock's first reading, which lies at or after the first frame's start, so
    // it is acknowledged late by that much, never early.
    if ((start.mFlags & kAudioTimeStampSampleTimeValid) != 0)
        added.end_sample = start.mSampleTime + length / 2;
    else if (first_reading_)
        added.end_sample = *first_reading_ + added.end_after_start;
    if (pending_.size() == 1) progress_.restart_at(Clock::now());
    if (!playing) {
        check(AudioQueueStart(queue_.get(), nullptr));
        progress_.clock_started();
    }
    started_ = true;
}

bool PlaybackQueue::any_unplayed() const {
    for (const auto& frame : pending_)
        if (!frame->played.load(std::memory_order_acquire)) return true;
    return false;
}

void PlaybackQueue::set_bypass(UInt32 value) {
    check(AudioQueueSetProperty(queue_.get(), kAudioQueueProperty_TimePitchBypass, &value, sizeof(value)));
}

void PlaybackQueue::release_front(std::vector<std::uint32_t>& played) {
    PlaybackFrame& front = *pending_.front();
    // Reported before its buffer goes back: the frame has played, whatever freeing answers.
    played.push_back(front.sequence);
    check(AudioQueueFreeBuffer(queue_.get(), front.buffer));
    pending_.pop_front();
}

// The queue has returned everything: let its clock run past the last frame (briefly),
// stop it, and report played what it held, so the new frame starts a fresh timeline.
void PlaybackQueue::restart(std::vector<std::uint32_t>& played) {
    if (!pending_.empty()) {
        const auto deadline = Clock::now() + kRestartWait;
        while (Clock::now() < deadline) {
            const std::optional<double> now = sample_time(nullptr);
            if (now && !first_reading_) place(*now);
            if (now && *now >= *pending_.back()->end_sample) break;
            std::this_thread::sleep_for(kRestartPoll);
        }
    }
    check(AudioQueueStop(queue_.get(), true));
    // The clock starts again from zero, and a break in the run that ended is no concern
    // of the frames of the next one.
    timeline_->renew();
    const bool had_pending = !pending_.empty();
    while (!pending_.empty()) release_front(played);
    if (had_pending) progress_.restart_at(Clock::now());
}

}  // namespace tavrel_mac

namespace tavrel_audio::system {

std::unique_ptr<OutputQueue> open_output_queue(const OutputDevice& device) {
    return std::make_unique<tavrel_mac::PlaybackQueue>(device.id, static_cast<AudioObjectID>(device.handle));
}

}  // namespace tavrel_audio::system
