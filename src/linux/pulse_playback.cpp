#include "src/linux/pulse_playback.h"

#include <pulse/pulseaudio.h>
#include <sonic.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "src/linux/errors.h"

namespace tavrel_linux {

namespace {

constexpr int kConnectSeconds = 2;
constexpr std::uint32_t kBytesPerSample = 2;
// The target latency of the stream: small, so that what is played is what the server
// reports as read within a few tens of milliseconds.
constexpr std::uint32_t kTargetBytes = PulsePlayback::kRate / 10 * kBytesPerSample;  // 100 ms
// Silence kept queued ahead of the server's read position while no frame is: what the
// server takes at once (PulseAudio renders up to the sink latency the target above asks,
// 30 ms; pipewire-pulse a graph cycle), a pass of the caller's loop and the age of the
// server's report, and the margin below. A frame that comes after a quiet spell plays
// after this much silence at most.
constexpr std::uint64_t kCushion = PulsePlayback::kRate * 50 / 1000;
// Less than this ahead of the server's read position, the stream is taken as dry: what
// is written now might reach the server after it ran out.
constexpr std::uint64_t kDryMargin = PulsePlayback::kRate * 10 / 1000;
// The silence that ends an underrun: more than the rewind that ends it costs, which is
// at most the sink's block (no more than the 30 ms the target above asks).
constexpr std::uint64_t kLeadIn = PulsePlayback::kRate * 50 / 1000;
// Below this much of the frames' audio ahead of the server's read position, the
// stretcher lets out what it holds.
constexpr std::uint64_t kLowWater = PulsePlayback::kRate / 10;  // 100 ms
constexpr std::size_t kSilenceChunk = 2048;
const std::int16_t kSilence[kSilenceChunk] = {};

}  // namespace

struct PulsePlayback::Impl {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    sonicStream stretcher = nullptr;

    // Written by the loop thread under its lock; read by the main thread under it.
    bool context_failed = false;
    bool stream_failed = false;
    bool sink_found = false;
    bool sink_lookup_done = false;
    bool timing_pending = false;
    // The server's reports that it started playing the stream (at the start and after an
    // underrun) and that the stream ran dry.
    std::uint64_t started = 0;
    std::uint64_t underflows = 0;
    // The first timing report of the current read index (main thread, loop locked).
    std::int64_t seen_read_index = -1;
    pa_usec_t seen_sink_usec = 0;
    timeval seen_timestamp{};

    ~Impl() {
        if (loop) pa_threaded_mainloop_stop(loop);
        if (stream) {
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
        }
        if (context) {
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        if (loop) pa_threaded_mainloop_free(loop);
        if (stretcher) sonicDestroyStream(stretcher);
    }

    static void on_context_state(pa_context* context, void* data) {
        auto* self = static_cast<Impl*>(data);
        const pa_context_state_t state = pa_context_get_state(context);
        if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) self->context_failed = true;
        pa_threaded_mainloop_signal(self->loop, 0);
    }

    static void on_stream_state(pa_stream* stream, void* data) {
        auto* self = static_cast<Impl*>(data);
        const pa_stream_state_t state = pa_stream_get_state(stream);
        if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) self->stream_failed = true;
        pa_threaded_mainloop_signal(self->loop, 0);
    }

    static void on_sink_info(pa_context*, const pa_sink_info* info, int eol, void* data) {
        auto* self = static_cast<Impl*>(data);
        if (eol == 0 && info) self->sink_found = true;
        if (eol != 0) {
            self->sink_lookup_done = true;
            pa_threaded_mainloop_signal(self->loop, 0);
        }
    }

    static void on_timing(pa_stream*, int, void* data) { static_cast<Impl*>(data)->timing_pending = false; }
    static void on_started(pa_stream*, void* data) { ++static_cast<Impl*>(data)->started; }
    static void on_underflow(pa_stream*, void* data) { ++static_cast<Impl*>(data)->underflows; }

    static void on_success(pa_stream*, int, void* data) {
        pa_threaded_mainloop_signal(static_cast<Impl*>(data)->loop, 0);
    }

    // Loop locked: waits for a signal until `done` or the deadline.
    template <class Done>
    bool wait(Done done, int seconds) {
        const pa_usec_t until = pa_rtclock_now() + static_cast<pa_usec_t>(seconds) * PA_USEC_PER_SEC;
        while (!done()) {
            if (context_failed || pa_rtclock_now() >= until) return false;
            // The loop signals on every state change; a timed wait needs a timer event,
            // so poll in short slices instead.
            pa_threaded_mainloop_unlock(loop);
            pa_msleep(2);
            pa_threaded_mainloop_lock(loop);
        }
        return true;
    }
};

namespace {

class Locked {
public:
    explicit Locked(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~Locked() { pa_threaded_mainloop_unlock(loop_); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    pa_threaded_mainloop* loop_;
};

}  // namespace

PulsePlayback::PulsePlayback(const std::string& sink) : impl_(std::make_unique<Impl>()) {
    Impl& impl = *impl_;
    impl.stretcher = sonicCreateStream(static_cast<int>(kRate), 1);
    impl.loop = pa_threaded_mainloop_new();
    if (!impl.stretcher || !impl.loop) fail(code::no_sound_server);
    impl.context = pa_context_new(pa_threaded_mainloop_get_api(impl.loop), "meeting-audio");
    if (!impl.context) fail(code::no_sound_server);
    pa_context_set_state_callback(impl.context, Impl::on_context_state, &impl);
    if (pa_threaded_mainloop_start(impl.loop) < 0) fail(code::no_sound_server);

    Locked locked(impl.loop);
    // No autospawn: a server the user did not start is not ours to start.
    if (pa_context_connect(impl.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) fail(code::no_sound_server);
    if (!impl.wait([&] { return pa_context_get_state(impl.context) == PA_CONTEXT_READY; }, kConnectSeconds))
        fail(code::no_sound_server);

    pa_operation* lookup = pa_context_get_sink_info_by_name(impl.context, sink.c_str(), Impl::on_sink_info, &impl);
    if (!lookup) fail(code::no_sound_server);
    pa_operation_unref(lookup);
    if (!impl.wait([&] { return impl.sink_lookup_done; }, kConnectSeconds)) fail(code::no_sound_server);
    if (!impl.sink_found) fail(code::blackhole_required);

    const pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, 1};
    impl.stream = pa_stream_new(impl.context, "meeting-audio playback", &spec, nullptr);
    if (!impl.stream) fail(code::no_sound_server);
    pa_stream_set_state_callback(impl.stream, Impl::on_stream_state, &impl);
    pa_stream_set_started_callback(impl.stream, Impl::on_started, &impl);
    pa_stream_set_underflow_callback(impl.stream, Impl::on_underflow, &impl);
    // Playback starts as soon as there is anything to play, and stops rather than
    // playing silence when the stream runs dry, so that no sample is skipped.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = kTargetBytes;
    attr.prebuf = kBytesPerSample;
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    // DONT_MOVE: a stream whose sink goes ends, rather than playing on elsewhere.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY |
                                                      PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_START_UNMUTED);
    if (pa_stream_connect_playback(impl.stream, sink.c_str(), &attr, flags, nullptr, nullptr) < 0)
        fail(code::blackhole_required);
    if (!impl.wait([&] { return impl.stream_failed || pa_stream_get_state(impl.stream) == PA_STREAM_READY; },
                   kConnectSeconds))
        fail(code::no_sound_server);
    if (impl.stream_failed) fail(code::blackhole_required);
    lead_in();
}

PulsePlayback::~PulsePlayback() = default;

void PulsePlayback::check() const {
    Locked locked(impl_->loop);
    if (impl_->context_failed) fail(code::sound_server_lost);
    if (impl_->stream_failed) fail(code::output_removed);
}

void PulsePlayback::send(const std::int16_t* samples, std::size_t count) {
    if (count == 0) return;
    Locked locked(impl_->loop);
    // Copied by the library (no free callback given a null), so the caller's buffer
    // may go at once.
    if (pa_stream_write(impl_->stream, samples, count * kBytesPerSample, nullptr, 0, PA_SEEK_RELATIVE) < 0)
        fail(impl_->context_failed ? code::sound_server_lost : code::output_removed);
}

void PulsePlayback::write(const std::int16_t* samples, std::size_t count) {
    if (gate_open_)
        send(samples, count);
    else
        held_.insert(held_.end(), samples, samples + count);
    written_ += count;
}

void PulsePlayback::lead_in() {
    {
        Locked locked(impl_->loop);
        started_seen_ = impl_->started;
    }
    gate_open_ = true;  // the lead-in itself goes out at once
    lead_in_at_ = written_;
    silence(kLeadIn);
    gate_open_ = false;
}

void PulsePlayback::silence(std::uint64_t count) {
    const std::uint64_t at = written_;
    for (std::uint64_t left = count; left > 0;) {
        const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, kSilenceChunk));
        write(kSilence, chunk);
        left -= chunk;
    }
    // What the stretcher still holds comes out after the silence: so do the ends of the
    // frames it belongs to.
    for (Frame& frame : frames_)
        if (frame.end > at) frame.end += count;
    if (owed_ != 0 || given_ != 0) stretch_base_ += count;
}

void PulsePlayback::feed(std::uint64_t read) {
    if (!gate_open_) return;
    // The frames run out: what the stretcher holds goes first, then silence.
    if (written_ < read + kLowWater) flush_stretcher();
    if (written_ < read + kCushion) silence(read + kCushion - written_);
}

void PulsePlayback::flush_stretcher() {
    if (owed_ == 0 && given_ == 0) return;
    sonicFlushStream(impl_->stretcher);
    short block[4096];
    int count;
    while ((count = sonicReadShortFromStream(impl_->stretcher, block, 4096)) > 0) {
        write(block, static_cast<std::size_t>(count));
        given_ += static_cast<std::uint64_t>(count);
    }
    // Everything fed has now come out, whatever its exact length: no frame can end
    // later than what has been written.
    for (Frame& frame : frames_) frame.end = std::min(frame.end, written_);
    owed_ = 0;
    given_ = 0;
    stretch_base_ = written_;
}

void PulsePlayback::enqueue(std::uint32_t sequence, const std::int16_t* samples, std::size_t count) {
    check();
    sync();
    if (rate_ == 1.0) {
        write(samples, count);
        frames_.push_back({sequence, written_});
        return;
    }
    // An empty stretcher's output starts at what is written now: frames played at 1.0
    // and silence went by since it last emptied.
    if (owed_ == 0 && given_ == 0) stretch_base_ = written_;
    // libsonic takes a non-const buffer but does not write to it.
    sonicWriteShortToStream(impl_->stretcher, const_cast<short*>(samples), static_cast<int>(count));
    owed_ += static_cast<double>(count) / rate_;
    short block[4096];
    int out;
    while ((out = sonicReadShortFromStream(impl_->stretcher, block, 4096)) > 0) {
        write(block, static_cast<std::size_t>(out));
        given_ += static_cast<std::uint64_t>(out);
    }
    // Its last sample comes out once the stretcher has given all it owes, give or take a
    // pitch period; flush_stretcher() brings it in to what was written.
    frames_.push_back({sequence, stretch_base_ + static_cast<std::uint64_t>(std::ceil(owed_)) + kStretchSlack});
}

void PulsePlayback::set_rate(double rate) {
    rate = std::clamp(rate, 1.0, 1.25);
    if (rate == rate_) return;
    // What the stretcher holds was meant at the old rate; at 1.0 it is bypassed. Going
    // down to another rate, what it holds (at most two pitch periods) comes out a little
    // later than its frames' ends say, well within kStretchSlack.
    if (rate == 1.0) flush_stretcher();
    sonicSetSpeed(impl_->stretcher, static_cast<float>(rate));
    rate_ = rate;
}

std::uint64_t PulsePlayback::played() const {
    // Keeps the first report of a read index in impl_, which is state of the reading.
    Locked locked(impl_->loop);
    const pa_timing_info* info = pa_stream_get_timing_info(impl_->stream);
    if (!info || info->read_index_corrupt) return 0;
    if (info->read_index <= 0) return 0;
    // While the server reads nothing new (the stream ran dry), the sink goes on playing
    // what it holds: count the age from the first report of this read index, not from
    // the latest, whose latency reads the same however long ago the reading stopped.
    if (info->read_index != impl_->seen_read_index) {
        impl_->seen_read_index = info->read_index;
        impl_->seen_sink_usec = info->sink_usec;
        impl_->seen_timestamp = info->timestamp;
    }
    const auto read = static_cast<std::uint64_t>(info->read_index) / kBytesPerSample;
    const double in_sink = static_cast<double>(impl_->seen_sink_usec) * kRate / 1e6;
    const double age = static_cast<double>(pa_timeval_age(&impl_->seen_timestamp)) * kRate / 1e6;
    const double position = static_cast<double>(read) - in_sink + age;
    if (position <= 0) return 0;
    return std::min(read, static_cast<std::uint64_t>(position));
}

std::uint64_t PulsePlayback::underflows() const {
    Locked locked(impl_->loop);
    return impl_->underflows;
}

std::uint64_t PulsePlayback::sync() {
    std::uint64_t started, underflows, read = 0, server_read = 0;
    {
        Locked locked(impl_->loop);
        if (!impl_->timing_pending) {
            if (pa_operation* update = pa_stream_update_timing_info(impl_->stream, Impl::on_timing, impl_.get())) {
                impl_->timing_pending = true;
                pa_operation_unref(update);
            }
        }
        started = impl_->started;
        underflows = impl_->underflows;
        // Where the server reads now, as far as can be told: its last report moved on by
        // the time since. Too far at times (a sink reads in blocks), which only means a
        // little more silence.
        const pa_timing_info* info = pa_stream_get_timing_info(impl_->stream);
        if (info && !info->read_index_corrupt && info->read_index > 0) {
            server_read = static_cast<std::uint64_t>(info->read_index) / kBytesPerSample;
            read = server_read + static_cast<std::uint64_t>(pa_timeval_age(&info->timestamp)) * kRate / PA_USEC_PER_SEC;
        }
    }
    // The stream ran dry (the caller paused), or is about to before what is written
    // next can reach the server: silence ends the underrun, not a frame.
    const bool dry = underflows != underflows_seen_ || written_ < read + kDryMargin;
    underflows_seen_ = underflows;
    if (gate_open_ && dry) lead_in();
    // The server plays the lead-in (it says it started, or it has read into it, which it
    // does when the stream had not quite run dry after all): from here on, what is
    // written plays as written.
    if (!gate_open_ && (started > started_seen_ || server_read > lead_in_at_)) {
        gate_open_ = true;
        send(held_.data(), held_.size());
        held_.clear();
    }
    return read;
}

std::vector<std::uint32_t> PulsePlayback::finished() {
    check();
    const std::uint64_t read = sync();
    feed(read);
    const std::uint64_t position = played();
    std::vector<std::uint32_t> done;
    while (!frames_.empty() && frames_.front().end <= position) {
        done.push_back(frames_.front().sequence);
        frames_.pop_front();
    }
    return done;
}

}  // namespace tavrel_linux
