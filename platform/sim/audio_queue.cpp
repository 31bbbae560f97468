// Output audio queues. Each queue has a thread of its own that keeps a clock in
// samples of the queue's format, returns buffers through the owner's callback once the
// clock has passed their end, and renders what was played (time-stretched through
// libsonic when time-pitch is on) into the bound device's recording in the world.
//
// All state of a queue is guarded by its mutex, held only for short bookkeeping. The
// queue thread never holds it while it calls the owner's callback or does the
// stretching and file writes, so a callback may call back into the queue, and control
// calls never wait behind the recording. World settings (faults, devices) are read only
// on control calls made from other threads; the queue thread never reads the world.
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sonic.h>

#include "platform/api/AudioToolbox.h"
#include "platform/sim/cf.h"
#include "platform/sim/guarded.h"
#include "platform/sim/thread_name.h"
#include "platform/sim/world/world.h"

namespace {

using Clock = std::chrono::steady_clock;

// How often the queue thread looks at its clock while running.
constexpr auto kTick = std::chrono::milliseconds(2);

// How played samples reach the device: the stretcher's settings and the volume.
struct Sound {
    float speed = 1;
    float pitch = 1;
    float rate = 1;  // varispeed: speed and pitch together
    float volume = 1;

    bool same_stretch(const Sound& other) const {
        return speed == other.speed && pitch == other.pitch && rate == other.rate;
    }
};

// Samples played under one setting, on their way from the clock to the recording.
struct Chunk {
    Sound sound;
    std::string uid;  // the device that receives them; empty: none
    std::vector<std::int16_t> samples;
    bool flush = false;  // drain the stretcher after these samples
};

// A buffer and its memory. The header comes second so that its data pointer is made
// from the storage that is already in place.
struct BufferRecord {
    explicit BufferRecord(UInt32 capacity)
        : storage(new std::byte[capacity]()), header{capacity, storage.get(), 0, nullptr, 0, nullptr, 0} {}
    std::unique_ptr<std::byte[]> storage;
    AudioQueueBuffer header;
    bool enqueued = false;  // from enqueue until it is handed back through the callback
};

// A buffer's place on the timeline.
struct Scheduled {
    BufferRecord* record = nullptr;
    const std::int16_t* samples = nullptr;  // the first sample that plays (after trimming)
    double start = 0;
    UInt32 frames = 0;
    UInt32 rendered = 0;  // samples already passed on to the recording
};

// Set on a queue's own thread while it runs, so calls made from inside a callback can
// tell that they come from there.
thread_local const OpaqueAudioQueue* current_queue = nullptr;

bool supported_format(const AudioStreamBasicDescription& f) {
    const AudioFormatFlags unsupported =
        kAudioFormatFlagIsFloat | kAudioFormatFlagIsBigEndian | kAudioFormatFlagIsNonInterleaved;
    return f.mSampleRate == 24000.0 && (f.mFormatFlags & kAudioFormatFlagIsSignedInteger) != 0 &&
           (f.mFormatFlags & unsupported) == 0 && f.mChannelsPerFrame == 1 && f.mBitsPerChannel == 16 &&
           f.mBytesPerFrame == 2 && f.mFramesPerPacket == 1 && f.mBytesPerPacket == 2;
}

bool within(float value, float low, float high) {
    return value >= low && value <= high;  // false for NaN
}

// The identifier of a device that can take a queue's output; none when the world has
// no such live device.
bool is_output_device(const std::string& uid) {
    for (const auto& device : world::devices().devices) {
        if (device.uid != uid) continue;
        std::uint32_t channels = 0;
        for (std::uint32_t stream : device.output_streams) channels += stream;
        return device.alive && channels > 0;
    }
    return false;
}

std::string default_output_uid() {
    const world::DeviceTable table = world::devices();
    if (!table.default_output) return {};
    for (const auto& device : table.devices)
        if (device.id == *table.default_output) return device.uid;
    return {};
}

}  // namespace

// What a timeline has been told: the queue's count of discontinuities when it last
// reported them (or when it was made).
struct OpaqueAudioQueueTimeline {
    std::uint64_t seen = 0;
};

struct OpaqueAudioQueue {
    OpaqueAudioQueue(const AudioStreamBasicDescription& format, AudioQueueOutputCallback callback, void* user_data)
        : format_(format), callback_(callback), user_data_(user_data), stream_(sonicCreateStream(24000, 1)) {
        if (stream_ == nullptr) throw std::bad_alloc();
        register_live();
        try {
            refresh_faults();
            thread_ = std::thread([this] { run(); });
        } catch (...) {
            unregister_live();
            sonicDestroyStream(stream_);
            throw;
        }
    }

    ~OpaqueAudioQueue() {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            stop_locked(Clock::now());
            quit_ = true;
            ++requested_;
        }
        wake_.notify_all();
        thread_.join();
        sonicDestroyStream(stream_);
        unregister_live();
    }

    OpaqueAudioQueue(const OpaqueAudioQueue&) = delete;
    OpaqueAudioQueue& operator=(const OpaqueAudioQueue&) = delete;

    bool on_own_thread() const { return current_queue == this; }

    // ---- buffers -------------------------------------------------------------------------

    OSStatus allocate(UInt32 capacity, AudioQueueBufferRef* out) {
        if (out == nullptr || capacity == 0) return kAudio_ParamError;
        auto record = std::make_unique<BufferRecord>(capacity);
        AudioQueueBufferRef buffer = &record->header;
        std::lock_guard<std::mutex> guard(mutex_);
        buffers_.emplace(buffer, std::move(record));
        *out = buffer;
        return noErr;
    }

    OSStatus free_buffer(AudioQueueBufferRef buffer) {
        std::unique_ptr<BufferRecord> gone;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            auto it = buffers_.find(buffer);
            if (it == buffers_.end()) return kAudioQueueErr_InvalidBuffer;
            if (it->second->enqueued) return kAudioQueueErr_BufferInQueue;
            gone = std::move(it->second);
            buffers_.erase(it);
        }
        return noErr;
    }

    OSStatus enqueue(AudioQueueBufferRef buffer, UInt32 trim_start, UInt32 trim_end, UInt32 parameter_count,
                     const AudioTimeStamp* requested_start, AudioTimeStamp* actual_start) {
        // Parameter events scheduled with a buffer are not simulated.
        if (parameter_count != 0) return kAudio_ParamError;
        refresh_faults();
        std::lock_guard<std::mutex> guard(mutex_);
        auto it = buffers_.find(buffer);
        if (it == buffers_.end()) return kAudioQueueErr_InvalidBuffer;
        BufferRecord& record = *it->second;
        if (record.enqueued) return kAudioQueueErr_BufferInQueue;
        const UInt32 bytes = record.header.mAudioDataByteSize;
        if (bytes == 0) return kAudioQueueErr_BufferEmpty;
        if (bytes > record.header.mAudioDataBytesCapacity || bytes % format_.mBytesPerFrame != 0)
            return kAudio_ParamError;
        const UInt32 frames = bytes / format_.mBytesPerFrame;
        if (std::uint64_t{trim_start} + trim_end >= frames) return kAudio_ParamError;

        // The buffer follows the one before it, or starts now when the schedule has
        // fallen behind the clock.
        double start = std::max(schedule_end_, clock_at(Clock::now()));
        if (requested_start != nullptr && (requested_start->mFlags & kAudioTimeStampSampleTimeValid) != 0)
            start = std::max(start, requested_start->mSampleTime);
        Scheduled entry;
        entry.record = &record;
        entry.samples = static_cast<const std::int16_t*>(record.header.mAudioData) + trim_start;
        entry.start = start;
        entry.frames = frames - trim_start - trim_end;
        scheduled_.push_back(entry);
        schedule_end_ = start + entry.frames;
        record.enqueued = true;

        if (actual_start != nullptr) {
            *actual_start = AudioTimeStamp{};
            if (!start_time_invalid_) {
                actual_start->mSampleTime = start;
                actual_start->mFlags = kAudioTimeStampSampleTimeValid;
            }
        }
        return noErr;
    }

    // ---- running -----------------------------------------------------------------------------

    OSStatus start() {
        refresh_faults();
        std::string fallback_uid;
        bool bound;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            bound = bound_uid_.has_value();
        }
        // An unbound queue plays into the system's default output.
        if (!bound) fallback_uid = default_output_uid();
        std::optional<std::pair<Clock::time_point, double>> began;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            stop_when_drained_ = false;
            if (!bound_uid_) record_uid_ = fallback_uid;
            if (!running_) {
                running_ = true;
                device_running_ = false;    // until the queue thread has come round once
                base_time_ = Clock::now();  // the clock goes on from where it stands
                began.emplace(base_time_, base_sample_);
            }
        }
        wake_.notify_all();
        if (began) record_start(began->first, began->second);
        return noErr;
    }

    OSStatus stop(bool immediate) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!immediate && running_) {
            stop_when_drained_ = true;
            return noErr;
        }
        stop_locked(Clock::now());
        if (on_own_thread()) {
            // Called from inside a callback: hand the buffers back from here.
            lock.unlock();
            cycle();
            return noErr;
        }
        const std::uint64_t ticket = ++requested_;
        wake_.notify_all();
        done_.wait(lock, [&] { return completed_ >= ticket; });
        return noErr;
    }

    // The flag is touched only with a timeline, and only by a reading that succeeds.
    OSStatus current_time(AudioQueueTimelineRef timeline, AudioTimeStamp* out, Boolean* discontinuity) {
        refresh_faults();
        std::lock_guard<std::mutex> guard(mutex_);
        if (timeline != nullptr && timelines_.count(timeline) == 0) return kAudio_ParamError;
        if (!running_) return kAudioHardwareNotRunningError;
        // Started, but the device has not begun to run the queue yet.
        if (!device_running_) return kAudioQueueErr_InvalidRunState;
        const Clock::time_point now = Clock::now();
        if (out != nullptr) {
            *out = AudioTimeStamp{};
            out->mSampleTime = clock_at(now);
            out->mHostTime = static_cast<UInt64>(std::chrono::nanoseconds(now.time_since_epoch()).count());
            out->mRateScalar = 1.0;
            out->mFlags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid;
        }
        if (timeline != nullptr && discontinuity != nullptr) {
            *discontinuity = timeline->seen < discontinuities_ ? 1 : 0;
            timeline->seen = discontinuities_;
        }
        return noErr;
    }

    OSStatus create_timeline(AudioQueueTimelineRef* out) {
        if (out == nullptr) return kAudio_ParamError;
        refresh_faults();
        auto timeline = std::make_unique<OpaqueAudioQueueTimeline>();
        std::lock_guard<std::mutex> guard(mutex_);
        // A new timeline hears of the discontinuities that come after it.
        timeline->seen = discontinuities_;
        *out = timeline.get();
        timelines_.emplace(*out, std::move(timeline));
        return noErr;
    }

    OSStatus dispose_timeline(AudioQueueTimelineRef timeline) {
        std::unique_ptr<OpaqueAudioQueueTimeline> gone;
        std::lock_guard<std::mutex> guard(mutex_);
        auto it = timelines_.find(timeline);
        if (it == timelines_.end()) return kAudio_ParamError;
        gone = std::move(it->second);
        timelines_.erase(it);
        return noErr;
    }

    // ---- properties and parameters -------------------------------------------------------------

    OSStatus set_property(AudioQueuePropertyID id, const void* data, UInt32 size) {
        if (id == kAudioQueueProperty_IsRunning) return kAudioQueueErr_InvalidProperty;  // read only
        if (id != kAudioQueueProperty_CurrentDevice && id != kAudioQueueProperty_EnableTimePitch &&
            id != kAudioQueueProperty_TimePitchAlgorithm && id != kAudioQueueProperty_TimePitchBypass)
            return kAudioQueueErr_InvalidProperty;
        if (data == nullptr) return kAudio_ParamError;
        refresh_faults();
        if (id == kAudioQueueProperty_CurrentDevice) {
            if (size != sizeof(CFStringRef)) return kAudioQueueErr_InvalidPropertySize;
            CFStringRef value = nullptr;
            std::memcpy(&value, data, sizeof value);
            std::optional<std::string> uid;
            if (value != nullptr) {
                std::string text;
                if (!sim::cfstring_utf8(value, &text) || !is_output_device(text)) return kAudioQueueErr_InvalidDevice;
                uid = text;
            }
            // Null goes back to the system's default output.
            const std::string target = uid ? *uid : default_output_uid();
            std::lock_guard<std::mutex> guard(mutex_);
            change(Clock::now(), [&] {
                bound_uid_ = uid;
                record_uid_ = target;
            });
            return noErr;
        }
        if (size != sizeof(UInt32)) return kAudioQueueErr_InvalidPropertySize;
        UInt32 value = 0;
        std::memcpy(&value, data, sizeof value);
        std::lock_guard<std::mutex> guard(mutex_);
        if (id == kAudioQueueProperty_EnableTimePitch) {
            // The time-pitch unit is part of the queue's graph, made before it runs.
            if (running_) return kAudioQueueErr_InvalidRunState;
            change(Clock::now(), [&] { time_pitch_ = value != 0; });
        } else if (id == kAudioQueueProperty_TimePitchAlgorithm) {
            // The algorithm belongs to the time-pitch unit: there must be one, and the
            // graph must not be running.
            if (running_) return kAudioQueueErr_InvalidRunState;
            if (!time_pitch_) return kAudioQueueErr_InvalidPropertyValue;
            if (value != kAudioQueueTimePitchAlgorithm_Spectral && value != kAudioQueueTimePitchAlgorithm_TimeDomain &&
                value != kAudioQueueTimePitchAlgorithm_Varispeed)
                return kAudioQueueErr_InvalidPropertyValue;
            change(Clock::now(), [&] { algorithm_ = value; });
        } else {
            change(Clock::now(), [&] { bypass_ = value != 0; });
        }
        return noErr;
    }

    OSStatus get_property(AudioQueuePropertyID id, void* data, UInt32* size) {
        if (size == nullptr || data == nullptr) return kAudio_ParamError;
        refresh_faults();
        std::lock_guard<std::mutex> guard(mutex_);
        if (id == kAudioQueueProperty_CurrentDevice) {
            if (*size < sizeof(CFStringRef)) return kAudioQueueErr_InvalidPropertySize;
            std::optional<std::string> uid = device_fault_ ? device_fault_->uid : bound_uid_;
            CFStringRef value = uid ? sim::make_cfstring_utf8(*uid) : nullptr;
            std::memcpy(data, &value, sizeof value);
            *size = sizeof(CFStringRef);
            return noErr;
        }
        UInt32 value = 0;
        if (id == kAudioQueueProperty_EnableTimePitch)
            value = time_pitch_ ? 1 : 0;
        else if (id == kAudioQueueProperty_TimePitchAlgorithm)
            value = algorithm_;
        else if (id == kAudioQueueProperty_TimePitchBypass)
            value = bypass_ ? 1 : 0;
        else if (id == kAudioQueueProperty_IsRunning)
            value = running_ ? 1 : 0;
        else
            return kAudioQueueErr_InvalidProperty;
        if (*size < sizeof(UInt32)) return kAudioQueueErr_InvalidPropertySize;
        std::memcpy(data, &value, sizeof value);
        *size = sizeof(UInt32);
        return noErr;
    }

    OSStatus set_parameter(AudioQueueParameterID id, AudioQueueParameterValue value) {
        float* target = nullptr;
        if (id == kAudioQueueParam_PlayRate) {
            if (!within(value, 0.5f, 2.0f)) return kAudio_ParamError;
            target = &play_rate_;
        } else if (id == kAudioQueueParam_Pitch) {
            if (!within(value, -2400.0f, 2400.0f)) return kAudio_ParamError;
            target = &pitch_cents_;
        } else if (id == kAudioQueueParam_Volume) {
            if (!within(value, 0.0f, 1.0f)) return kAudio_ParamError;
            target = &volume_;
        } else {
            return kAudioQueueErr_InvalidParameter;
        }
        refresh_faults();
        std::lock_guard<std::mutex> guard(mutex_);
        change(Clock::now(), [&] { *target = value; });
        return noErr;
    }

private:
    // ---- the world -------------------------------------------------------------------------------

    void register_live() {
        // A world that cannot be written (none named) still gets a working queue.
        try {
            live_id_ = world::allocate_id();
            world::add_live({"queue",
                             live_id_,
                             ::getpid(),
                             {{"sample_rate", format_.mSampleRate}, {"channels", format_.mChannelsPerFrame}}});
        } catch (const std::exception&) {
            live_id_ = 0;
        }
    }

    // Publishes where the clock starts on the steady clock, so a benchmark outside the
    // process can tell when the clock passed a given sample time. Control thread only.
    void record_start(Clock::time_point at, double sample) {
        if (live_id_ == 0) return;
        ++starts_;
        try {
            world::remove_live("queue", live_id_);
            world::add_live({"queue",
                             live_id_,
                             ::getpid(),
                             {{"sample_rate", format_.mSampleRate},
                              {"channels", format_.mChannelsPerFrame},
                              {"started_ns", std::chrono::nanoseconds(at.time_since_epoch()).count()},
                              {"started_sample", sample},
                              {"starts", starts_}}});
        } catch (const std::exception&) {
        }
    }

    void unregister_live() {
        if (live_id_ == 0) return;
        try {
            world::remove_live("queue", live_id_);
        } catch (const std::exception&) {
        }
    }

    // Reads the fault settings; a control call's job, never the queue thread's.
    void refresh_faults() {
        if (on_own_thread()) return;
        world::Faults faults;
        try {
            faults = world::faults();
        } catch (const std::exception&) {
            return;  // a malformed settings file changes nothing
        }
        const bool stalled = faults.clock_stalled;
        std::lock_guard<std::mutex> guard(mutex_);
        // Each time the fault is switched on, a running queue's timeline breaks once.
        if (faults.clock_discontinuity && !discontinuity_fault_ && running_) ++discontinuities_;
        discontinuity_fault_ = faults.clock_discontinuity;
        start_time_invalid_ = faults.enqueue_time_invalid;
        device_fault_ = std::move(faults.queue_device);
        if (stalled != stalled_) {
            const Clock::time_point now = Clock::now();
            advance(now);
            rebase(now);
            stalled_ = stalled;
        }
    }

    // ---- the clock (mutex held) ----------------------------------------------------------------------

    double clock_at(Clock::time_point now) const {
        if (!running_ || stalled_) return base_sample_;
        const double seconds = std::chrono::duration<double>(now - base_time_).count();
        return base_sample_ + std::max(0.0, seconds) * format_.mSampleRate * clock_rate_;
    }

    void rebase(Clock::time_point now) {
        base_sample_ = clock_at(now);
        base_time_ = now;
    }

    bool stretching() const { return time_pitch_ && !bypass_; }

    Sound sound() const {
        Sound sound;
        sound.volume = volume_;
        if (!stretching()) return sound;
        if (algorithm_ == kAudioQueueTimePitchAlgorithm_Varispeed) {
            sound.rate = play_rate_;
        } else {
            sound.speed = play_rate_;
            sound.pitch = static_cast<float>(std::exp2(pitch_cents_ / 1200.0));
        }
        return sound;
    }

    // A setting changes from this moment: what played so far played under the old one.
    template <class Apply>
    void change(Clock::time_point now, Apply&& apply) {
        advance(now);
        rebase(now);
        const Sound before = sound();
        const std::string uid_before = record_uid_;
        apply();
        clock_rate_ = stretching() ? play_rate_ : 1.0;
        // Drain the stretcher before its settings change, so untouched audio stays
        // untouched and nothing it holds back is lost or sent to the wrong device.
        if (!sound().same_stretch(before) || record_uid_ != uid_before) mark_flush();
    }

    void mark_flush() {
        if (chunks_.empty()) chunks_.push_back(Chunk{sound(), record_uid_, {}, true});
        chunks_.back().flush = true;
    }

    void add_samples(const std::int16_t* samples, UInt32 count) {
        const Sound now = sound();
        if (chunks_.empty() || chunks_.back().flush || !chunks_.back().sound.same_stretch(now) ||
            chunks_.back().sound.volume != now.volume || chunks_.back().uid != record_uid_)
            chunks_.push_back(Chunk{now, record_uid_, {}, false});
        chunks_.back().samples.insert(chunks_.back().samples.end(), samples, samples + count);
    }

    // Passes every sample the clock has played by `now` on to the recording.
    void advance(Clock::time_point now) {
        const double t = clock_at(now);
        for (Scheduled& entry : scheduled_) {
            if (entry.start >= t) break;
            const double played = std::min<double>(entry.frames, std::floor(t - entry.start));
            const auto count = static_cast<UInt32>(played);
            if (count > entry.rendered) {
                add_samples(entry.samples + entry.rendered, count - entry.rendered);
                entry.rendered = count;
            }
        }
    }

    // Moves the buffers the clock has passed to the delivery list, in order.
    void collect(Clock::time_point now) {
        const double t = clock_at(now);
        bool finished = false;
        while (!scheduled_.empty() && scheduled_.front().rendered == scheduled_.front().frames &&
               t >= scheduled_.front().start + scheduled_.front().frames) {
            deliver_.push_back(scheduled_.front().record);
            scheduled_.pop_front();
            finished = true;
        }
        if (finished && scheduled_.empty()) mark_flush();  // drained: the held-back tail plays out
    }

    void stop_locked(Clock::time_point now) {
        if (running_) advance(now);
        for (const Scheduled& entry : scheduled_) deliver_.push_back(entry.record);
        scheduled_.clear();
        mark_flush();
        running_ = false;
        stop_when_drained_ = false;
        base_sample_ = 0;
        base_time_ = now;
        schedule_end_ = 0;
    }

    // ---- the queue thread ------------------------------------------------------------------------------

    void run() {
        sim::name_this_thread("sim.queue");
        current_queue = this;
        std::unique_lock<std::mutex> lock(mutex_);
        while (true) {
            const std::uint64_t ticket = requested_;
            if (running_) {
                device_running_ = true;
                const Clock::time_point now = Clock::now();
                // A deferred stop comes a tick after the last buffer went back, so its
                // callback still sees the queue running.
                if (stop_when_drained_ && scheduled_.empty()) {
                    stop_locked(now);
                } else {
                    advance(now);
                    collect(now);
                }
            }
            lock.unlock();
            cycle();
            lock.lock();
            completed_ = ticket;
            done_.notify_all();
            if (quit_ && completed_ == requested_) break;
            auto woken = [&] { return quit_ || requested_ != completed_; };
            if (running_)
                wake_.wait_for(lock, kTick, woken);
            else
                wake_.wait(lock, [&] { return woken() || running_; });
        }
    }

    // Records what has played, then hands finished buffers back. Queue thread only,
    // mutex not held.
    void cycle() {
        std::vector<Chunk> work;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            work.swap(chunks_);
        }
        record(work);
        std::unique_lock<std::mutex> lock(mutex_);
        while (!deliver_.empty()) {
            BufferRecord* record = deliver_.front();
            deliver_.pop_front();
            record->enqueued = false;
            lock.unlock();
            callback_(user_data_, this, &record->header);
            lock.lock();
        }
    }

    void record(std::vector<Chunk>& work) {
        for (Chunk& chunk : work) {
            if (!chunk.samples.empty()) {
                if (!chunk.sound.same_stretch(stream_sound_)) {
                    sonicSetSpeed(stream_, chunk.sound.speed);
                    sonicSetPitch(stream_, chunk.sound.pitch);
                    sonicSetRate(stream_, chunk.sound.rate);
                }
                stream_sound_ = chunk.sound;
                if (chunk.uid != stream_uid_) write_out();
                stream_uid_ = chunk.uid;
                sonicWriteShortToStream(stream_, chunk.samples.data(), static_cast<int>(chunk.samples.size()));
                read_stream();
            }
            if (chunk.flush) {
                sonicFlushStream(stream_);
                read_stream();
            }
        }
        write_out();
    }

    void read_stream() {
        short block[4096];
        int count;
        while ((count = sonicReadShortFromStream(stream_, block, 4096)) > 0) {
            if (stream_sound_.volume == 1.0f) {
                out_.insert(out_.end(), block, block + count);
                continue;
            }
            for (int i = 0; i < count; ++i) {
                const float scaled = std::nearbyint(block[i] * stream_sound_.volume);
                out_.push_back(static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f)));
            }
        }
    }

    void write_out() {
        if (!out_.empty() && !stream_uid_.empty()) {
            try {
                world::append_played(stream_uid_, out_.data(), out_.size());
            } catch (const std::exception&) {
                // A world that cannot be written loses its recording, not the queue.
            }
        }
        out_.clear();
    }

    // Fixed at creation.
    const AudioStreamBasicDescription format_;
    const AudioQueueOutputCallback callback_;
    void* const user_data_;
    std::uint32_t live_id_ = 0;  // written at creation, read at disposal (main thread)
    std::uint32_t starts_ = 0;   // written and read by AudioQueueStart's caller

    // Everything below up to the thread is guarded by mutex_; control calls and the queue
    // thread both read and write it.
    std::mutex mutex_;
    std::condition_variable wake_;  // to the queue thread: run, a request, or quit
    std::condition_variable done_;  // from the queue thread: a cycle completed
    std::map<AudioQueueBufferRef, std::unique_ptr<BufferRecord>> buffers_;
    std::deque<Scheduled> scheduled_;    // enqueued, in play order
    std::deque<BufferRecord*> deliver_;  // finished, waiting for their callback
    std::vector<Chunk> chunks_;          // played, waiting for the recording
    bool running_ = false;
    bool device_running_ = false;  // the queue thread has come round since the start
    bool stop_when_drained_ = false;
    bool quit_ = false;
    std::uint64_t requested_ = 0;  // requests for a full cycle (stop, dispose)
    std::uint64_t completed_ = 0;  // the last request a cycle has served
    // clock: base_sample_ at base_time_, advancing at clock_rate_ while running and not stalled
    double base_sample_ = 0;
    Clock::time_point base_time_ = Clock::now();
    double clock_rate_ = 1;
    double schedule_end_ = 0;
    // breaks of the sample timeline so far, and the timelines that report them
    std::uint64_t discontinuities_ = 0;
    std::map<AudioQueueTimelineRef, std::unique_ptr<OpaqueAudioQueueTimeline>> timelines_;
    // settings
    bool time_pitch_ = false;
    UInt32 algorithm_ = kAudioQueueTimePitchAlgorithm_Spectral;
    bool bypass_ = false;
    float play_rate_ = 1;
    float pitch_cents_ = 0;
    float volume_ = 1;
    std::optional<std::string> bound_uid_;  // the current device as set
    std::string record_uid_;                // where played audio goes; empty: nowhere
    // faults, as last read on a control call
    bool stalled_ = false;
    bool discontinuity_fault_ = false;
    bool start_time_invalid_ = false;
    std::optional<world::UidAnswer> device_fault_;  // what the current device reads back instead

    // The recording: queue thread only (made before the thread starts, destroyed after
    // it is joined).
    sonicStream stream_;
    Sound stream_sound_;
    std::string stream_uid_;
    std::vector<std::int16_t> out_;

    std::thread thread_;  // last: it starts once everything above exists
};

extern "C" {

OSStatus AudioQueueNewOutput(const AudioStreamBasicDescription* inFormat, AudioQueueOutputCallback inCallbackProc,
                             void* inUserData, CFRunLoopRef inCallbackRunLoop, CFStringRef inCallbackRunLoopMode,
                             UInt32 inFlags, AudioQueueRef* outAQ) {
    return sim::guarded([&]() -> OSStatus {
        if (inFormat == nullptr || inCallbackProc == nullptr || outAQ == nullptr) return kAudio_ParamError;
        // Callbacks come on the queue's own thread; run loops are not simulated.
        if (inCallbackRunLoop != nullptr || inCallbackRunLoopMode != nullptr || inFlags != 0) return kAudio_ParamError;
        if (inFormat->mFormatID != kAudioFormatLinearPCM) return kAudioQueueErr_InvalidQueueType;
        if (!supported_format(*inFormat)) return kAudio_ParamError;
        *outAQ = new OpaqueAudioQueue(*inFormat, inCallbackProc, inUserData);
        return noErr;
    });
}

OSStatus AudioQueueDispose(AudioQueueRef inAQ, Boolean /*inImmediate*/) {
    // Disposal always stops at once; a queue cannot dispose of itself from its callback.
    if (inAQ == nullptr || inAQ->on_own_thread()) return kAudio_ParamError;
    return sim::guarded([&] {
        delete inAQ;
        return noErr;
    });
}

OSStatus AudioQueueAllocateBuffer(AudioQueueRef inAQ, UInt32 inBufferByteSize, AudioQueueBufferRef* outBuffer) {
    if (inAQ == nullptr) return kAudio_ParamError;
    return sim::guarded([&] { return inAQ->allocate(inBufferByteSize, outBuffer); });
}

OSStatus AudioQueueFreeBuffer(AudioQueueRef inAQ, AudioQueueBufferRef inBuffer) {
    if (inAQ == nullptr) return kAudio_ParamError;
    return sim::guarded([&] { return inAQ->free_buffer(inBuffer); });
}

OSStatus AudioQueueEnqueueBufferWithParameters(AudioQueueRef inAQ, AudioQueueBufferRef inBuffer,
                                               UInt32 /*inNumPacketDescs*/,
                                               const AudioStreamPacketDescription* /*inPacketDescs*/,
                                               UInt32 inTrimFramesAtStart, UInt32 inTrimFramesAtEnd,
                                               UInt32 inNumParamValues,
                                               const AudioQueueParameterEvent* /*inParamValues*/,
                                               const AudioTimeStamp* inStartTime, AudioTimeStamp* outActualStartTime) {
    if (inAQ == nullptr || inBuffer == nullptr) return kAudio_ParamError;
    return sim::guarded([&] {
        return inAQ->enqueue(inBuffer, inTrimFramesAtStart, inTrimFramesAtEnd, inNumParamValues, inStartTime,
                             outActualStartTime);
    });
}

OSStatus AudioQueueStart(AudioQueueRef inAQ, const AudioTimeStamp* /*inStartTime*/) {
    if (inAQ == nullptr) return kAudio_ParamError;
    return sim::guarded([&] { return inAQ->start(); });
}

OSStatus AudioQueueStop(AudioQueueRef inAQ, Boolean inImmediate) {
    if (inAQ == nullptr) return kAudio_ParamError;
    return sim::guarded([&] { return inAQ->stop(inImmediate != 0); });
}

OSStatus AudioQueueCreateTimeline(AudioQueueRef inAQ, AudioQueueTimelineRef* outTimeline) {
    if (inAQ == nullptr) return kAudio_ParamError;
    return sim::guarded([&] { return inAQ->create_timeline(outTimeline); });
}

OSStatus AudioQueueDisposeTimeline(AudioQueueRef inAQ, AudioQueueTimelineRef inTimeline) {
    if (inAQ == nullptr) return kAudio_ParamError;
    return sim::guarded([&] { return inAQ->dispose_timeline(inTimeline); });
}

OSStatus AudioQueueGetCurrentTime(AudioQueueRef inAQ, AudioQueueTimelineRef inTimeline, AudioTimeStamp* outTimeStamp,
                                  Boolean* outTimelineDiscontinuity) {
    if (inAQ == nullptr) return kAudio_ParamError;
    return sim::guarded([&] { return inAQ->current_time(inTimeline, outTimeStamp, outTimelineDiscontinuity); });
}

OSStatus AudioQueueSetProperty(AudioQueueRef inAQ, AudioQueuePropertyID inID, const void* inData, UInt32 inDataSize) {
    if (inAQ == nullptr) return kAudio_ParamError;
    return sim::guarded([&] { return inAQ->set_property(inID, inData, inDataSize); });
}

OSStatus AudioQueueGetProperty(AudioQueueRef inAQ, AudioQueuePropertyID inID, void* outData, UInt32* ioDataSize) {
    if (inAQ == nullptr) return kAudio_ParamError;
    return sim::guarded([&] { return inAQ->get_property(inID, outData, ioDataSize); });
}

OSStatus AudioQueueSetParameter(AudioQueueRef inAQ, AudioQueueParameterID inParamID, AudioQueueParameterValue inValue) {
    if (inAQ == nullptr) return kAudio_ParamError;
    return sim::guarded([&] { return inAQ->set_parameter(inParamID, inValue); });
}

}  // extern "C"
