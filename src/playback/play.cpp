#include "src/playback/play.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "platform/api/AudioToolbox.h"
#include "platform/api/Foundation.h"
#include "src/cli/events.h"
#include "src/cli/stdout_writer.h"
#include "src/device/bind.h"
#include "src/device/core_audio.h"
#include "src/playback/frame_input.h"

namespace tavrel_audio {

namespace {

using Clock = std::chrono::steady_clock;

// More than this without an acknowledgement (or an enqueue into an empty queue) while
// frames are pending means the queue's clock has stopped.
constexpr std::chrono::nanoseconds kStallLimit{10000000000};
// How long a restart waits for the clock to pass the last frame before it stops the queue.
constexpr std::chrono::milliseconds kRestartWait{300};
constexpr std::chrono::milliseconds kRestartPoll{2};

// 24 kHz mono 16-bit signed little-endian PCM, as the parent sends it.
constexpr AudioStreamBasicDescription kStreamFormat{
    24000.0, kAudioFormatLinearPCM, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked, 2, 1, 2, 1, 16, 0};

// One audio frame handed to the queue. Destroying it does not free its buffer: the
// buffer is freed when the frame is acknowledged, or goes with the queue.
struct PlaybackFrame {
    AudioQueueBufferRef buffer = nullptr;
    // Written (release) by the queue's thread in output_callback once the queue has
    // returned the buffer; read (acquire) by the main thread.
    std::atomic<bool> played{false};
    std::uint32_t sequence = 0;
    std::uint32_t bytes = 0;
    double end_sample = 0;  // queue sample time at which the frame's last sample ends
};

// Runs on the queue's own thread: no allocation, no lock, no system call.
void output_callback(void*, AudioQueueRef, AudioQueueBufferRef buffer) noexcept {
    static_cast<PlaybackFrame*>(buffer->mUserData)->played.store(true, std::memory_order_release);
}

// Owns the queue: stops it at once and disposes of it on every way out. After the
// dispose no callback runs, so the frames it pointed at may go.
class QueueOwner {
public:
    QueueOwner() = default;
    ~QueueOwner() {
        if (queue_ == nullptr) return;
        (void)AudioQueueStop(queue_, true);
        (void)AudioQueueDispose(queue_, true);
    }
    QueueOwner(const QueueOwner&) = delete;
    QueueOwner& operator=(const QueueOwner&) = delete;

    AudioQueueRef* slot() { return &queue_; }
    AudioQueueRef get() const { return queue_; }

private:
    AudioQueueRef queue_ = nullptr;
};

// The queue side of the play command; all of it runs on the main thread.
class Playback final : public FrameSink {
public:
    Playback(const Lifetime& lifetime, const std::string& uid, AudioObjectID device)
        : lifetime_(lifetime), uid_(uid), device_(device) {
        tavrel_mac::check(
            AudioQueueNewOutput(&kStreamFormat, output_callback, nullptr, nullptr, nullptr, 0, queue_.slot()));
        tavrel_mac::bind(queue_.get(), uid_);

        const UInt32 on = 1;
        const UInt32 algorithm = kAudioQueueTimePitchAlgorithm_Spectral;
        tavrel_mac::check(AudioQueueSetProperty(queue_.get(), kAudioQueueProperty_EnableTimePitch, &on, sizeof(on)));
        tavrel_mac::check(
            AudioQueueSetProperty(queue_.get(), kAudioQueueProperty_TimePitchAlgorithm, &algorithm, sizeof(algorithm)));
        tavrel_mac::check(AudioQueueSetProperty(queue_.get(), kAudioQueueProperty_TimePitchBypass, &on, sizeof(on)));
        tavrel_mac::check(AudioQueueSetParameter(queue_.get(), kAudioQueueParam_Pitch, 0.0f));
    }

    bool idle() const { return pending_.empty(); }

    // Throws "output_removed" when the device has gone or changed its UID, and
    // "output_changed" when the queue no longer plays into it.
    void supervise_device() const {
        const AudioObjectPropertyAddress alive_address =
            tavrel_mac::address(kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal);
        UInt32 alive = 0;
        UInt32 size = sizeof(alive);
        tavrel_mac::check(AudioObjectGetPropertyData(device_, &alive_address, 0, nullptr, &size, &alive));
        if (alive == 0) throw std::runtime_error("output_removed");
        if (tavrel_mac::string_property(device_, kAudioDevicePropertyDeviceUID) != uid_)
            throw std::runtime_error("output_removed");

        if (tavrel_mac::queue_device(queue_.get(), uid_) != tavrel_mac::QueueDevice::same)
            throw std::runtime_error("output_changed");
    }

    // Acknowledges, in order, the frames the queue has returned and its clock has passed.
    void acknowledge_finished() {
        if (!started_ || pending_.empty()) return;
        AudioTimeStamp now{};
        Boolean discontinuity = false;
        if (AudioQueueGetCurrentTime(queue_.get(), nullptr, &now, &discontinuity) != noErr) return;
        if ((now.mFlags & kAudioTimeStampSampleTimeValid) == 0) return;
        if (discontinuity) throw std::runtime_error("output_clock_changed");
        while (!pending_.empty() && pending_.front()->played.load(std::memory_order_acquire) &&
               now.mSampleTime >= pending_.front()->end_sample) {
            release_front();
            last_progress_ = Clock::now();
        }
    }

    void check_progress() const {
        if (!pending_.empty() && Clock::now() - last_progress_ > kStallLimit)
            throw std::runtime_error("output_stalled");
    }

    void apply_rate(std::uint32_t rate) override {
        if (rate == 1000) {
            // The rate goes back to 1.0 before the bypass is switched on, so the bypass
            // never plays sped-up audio unstretched.
            tavrel_mac::check(AudioQueueSetParameter(queue_.get(), kAudioQueueParam_PlayRate, 1.0f));
            set_bypass(1);
        } else {
            set_bypass(0);
            tavrel_mac::check(
                AudioQueueSetParameter(queue_.get(), kAudioQueueParam_PlayRate, static_cast<float>(rate) / 1000.0f));
        }
    }

    void enqueue(std::uint32_t sequence, const std::uint8_t* payload, std::uint32_t length) override {
        const bool playing = started_ && any_unplayed();
        if (started_ && !playing) restart();

        auto frame = std::make_unique<PlaybackFrame>();
        frame->sequence = sequence;
        frame->bytes = length;
        tavrel_mac::check(AudioQueueAllocateBuffer(queue_.get(), length, &frame->buffer));
        frame->buffer->mUserData = frame.get();
        std::memcpy(frame->buffer->mAudioData, payload, length);
        frame->buffer->mAudioDataByteSize = length;
        PlaybackFrame& added = *frame;
        pending_.push_back(std::move(frame));

        AudioTimeStamp start{};
        tavrel_mac::check(AudioQueueEnqueueBufferWithParameters(queue_.get(), added.buffer, 0, nullptr, 0, 0, 0,
                                                                nullptr, nullptr, &start));
        if ((start.mFlags & kAudioTimeStampSampleTimeValid) == 0) throw std::runtime_error("output_clock_unavailable");
        added.end_sample = start.mSampleTime + length / 2;
        if (pending_.size() == 1) last_progress_ = Clock::now();
        if (!playing) tavrel_mac::check(AudioQueueStart(queue_.get(), nullptr));

        queued_bytes_ += length;
        started_ = true;
    }

    std::uint64_t queued_bytes() const override { return queued_bytes_; }

private:
    bool any_unplayed() const {
        for (const auto& frame : pending_)
            if (!frame->played.load(std::memory_order_acquire)) return true;
        return false;
    }

    void set_bypass(UInt32 value) {
        tavrel_mac::check(
            AudioQueueSetProperty(queue_.get(), kAudioQueueProperty_TimePitchBypass, &value, sizeof(value)));
    }

    // Acknowledges the oldest pending frame and gives its buffer back.
    void release_front() {
        PlaybackFrame& front = *pending_.front();
        const std::uint32_t s = front.sequence;
        const std::array<unsigned char, 8> record{'T',
                                                  'V',
                                                  'R',
                                                  '1',
                                                  static_cast<unsigned char>(s),
                                                  static_cast<unsigned char>(s >> 8),
                                                  static_cast<unsigned char>(s >> 16),
                                                  static_cast<unsigned char>(s >> 24)};
        write_all(record.data(), record.size(), lifetime_);
        tavrel_mac::check(AudioQueueFreeBuffer(queue_.get(), front.buffer));
        queued_bytes_ -= front.bytes;
        pending_.pop_front();
    }

    // The queue has returned everything: let its clock run past the last frame (briefly),
    // stop it, and acknowledge what it held, so the new frame starts a fresh timeline.
    void restart() {
        if (!pending_.empty()) {
            const double last_end = pending_.back()->end_sample;
            const auto deadline = Clock::now() + kRestartWait;
            while (Clock::now() < deadline) {
                AudioTimeStamp now{};
                Boolean discontinuity = false;
                if (AudioQueueGetCurrentTime(queue_.get(), nullptr, &now, &discontinuity) == noErr &&
                    (now.mFlags & kAudioTimeStampSampleTimeValid) != 0 && now.mSampleTime >= last_end)
                    break;
                std::this_thread::sleep_for(kRestartPoll);
            }
        }
        tavrel_mac::check(AudioQueueStop(queue_.get(), true));
        const bool had_pending = !pending_.empty();
        while (!pending_.empty()) release_front();
        if (had_pending) last_progress_ = Clock::now();
    }

    const Lifetime& lifetime_;
    const std::string& uid_;
    const AudioObjectID device_;
    // Declared before the queue so that the frames go only after the queue, which
    // points at them, has been disposed.
    std::deque<std::unique_ptr<PlaybackFrame>> pending_;  // enqueue order, oldest first
    QueueOwner queue_;
    std::uint64_t queued_bytes_ = 0;  // sum of `bytes` over pending_
    bool started_ = false;            // set by the first enqueued frame
    Clock::time_point last_progress_ = Clock::now();
};

}  // namespace

void play_stream(const Lifetime& lifetime, const std::string& uid) {
    std::optional<AudioObjectID> device;
    for (const tavrel_mac::Device& candidate : tavrel_mac::devices()) {
        if (candidate.uid == uid && candidate.input_channels == 2 && candidate.output_channels == 2) {
            device = candidate.id;
            break;
        }
    }
    if (!device) throw std::runtime_error("blackhole_required");

    Playback playback(lifetime, uid, *device);
    ready();
    // Destroyed first: the input buffer goes before the queue and its frames.
    FrameInput input;

    for (;;) {
        if (input.ended() && playback.idle() && input.empty()) break;
        mac::AutoreleasePool pool;
        lifetime.checkAlive();
        playback.supervise_device();
        playback.acknowledge_finished();
        playback.check_progress();
        input.read();
        input.parse(playback);
        input.check_end();
    }
}

}  // namespace tavrel_audio
