#include "src/linux/capture_source.h"

#include <optional>
#include <stdexcept>
#include <thread>

#include "src/linux/errors.h"
#include "src/linux/reconnect.h"

namespace tavrel_linux {

using tavrel_audio::system::StreamFormat;

namespace {

struct Kept {
    // Declared before the stream, so that it outlives every call the stream makes.
    CaptureRelay relay;
    std::optional<PipeWireCapture> capture;
    Process target;
    // Counts the streams made, so that a pass tells a stream made again under it.
    std::uint64_t made = 0;
    // A server has answered in this run: one that answers no more has gone, rather than
    // never been there.
    bool server_seen = false;
};

Kept& kept() {
    static Kept state;
    return state;
}

}  // namespace

StreamFormat stream_format(const CaptureFormat& format) {
    StreamFormat stream;
    stream.rate = format.rate;
    stream.channels = format.channels;
    stream.bytes_per_frame = format.channels * static_cast<std::uint32_t>(sizeof(float));
    stream.bits_per_channel = 32;
    stream.is_float = true;
    stream.packed = true;
    return stream;
}

void CaptureRelay::deliver(void* user, const float* samples, std::uint32_t frames, std::uint32_t channels) noexcept {
    auto* self = static_cast<CaptureRelay*>(user);
    self->cycles.fetch_add(1, std::memory_order_relaxed);
    // Counted in before the ring is looked at, so that detach() can wait for this call.
    self->in_flight.fetch_add(1, std::memory_order_seq_cst);
    if (tavrel_audio::CaptureRing* ring = self->ring.load(std::memory_order_seq_cst)) {
        ring->count_cycle();
        if (channels != self->channels.load(std::memory_order_relaxed))
            ring->mark_layout_changed();
        else
            ring->push(samples, std::uint64_t{frames} * channels * sizeof(float));
    }
    self->in_flight.fetch_sub(1, std::memory_order_release);
}

void CaptureRelay::attach(tavrel_audio::CaptureRing* target, std::uint32_t count) noexcept {
    channels.store(count, std::memory_order_relaxed);
    ring.store(target, std::memory_order_seq_cst);
}

void CaptureRelay::detach() noexcept {
    ring.store(nullptr, std::memory_order_seq_cst);
    // A call that loaded the ring before the store is still counted in: it ends within
    // one copy of a cycle.
    while (in_flight.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
}

PipeWireCapture& kept_capture(const Process& target) {
    Kept& state = kept();
    if (state.capture && state.capture->connected() && state.target.pid == target.pid &&
        state.target.start_time == target.start_time)
        return *state.capture;
    drop_kept_capture();
    reconnect_within_bound(
        [&] {
            try {
                state.capture.emplace(&CaptureRelay::deliver, &state.relay);
                state.capture->follow(target);
            } catch (const std::runtime_error&) {
                state.capture.reset();
                if (!state.server_seen) throw;
                return false;
            }
            state.target = target;
            ++state.made;
            state.server_seen = true;
            return true;
        },
        [] { return code::sound_server_lost; });
    return *state.capture;
}

CaptureRelay& kept_relay() { return kept().relay; }

std::uint64_t kept_streams_made() { return kept().made; }

PipeWireCapture* kept_stream() {
    Kept& state = kept();
    return state.capture ? &*state.capture : nullptr;
}

void drop_kept_capture() {
    // Destroying the stream stops its thread's calls; the relay stays attached, so that
    // a stream made again meanwhile goes on delivering into the pass's ring.
    kept().capture.reset();
}

PipeWireSource::PipeWireSource(const Process& target) {
    const PipeWireCapture& capture = kept_capture(target);
    const CaptureFormat format = capture.format();
    if (format.rate == 0 || format.channels == 0) fail(code::unsupported_tap_format);
    format_ = stream_format(format);
    generation_seen_ = capture.format_generation();
    stream_made_ = kept_streams_made();
    cycles_before_last_ = cycles_at_last_ = kept_relay().cycles.load();
}

PipeWireSource::~PipeWireSource() {
    CaptureRelay& relay = kept_relay();
    relay.detach();
    // A stream that ran no cycle since the check before last has stalled (the pass ended
    // for that), and one without its server is dead: the next pass needs a new one.
    const PipeWireCapture* capture = kept_stream();
    if (capture && (!capture->connected() || relay.cycles.load() == cycles_before_last_)) drop_kept_capture();
}

void PipeWireSource::start(std::unique_ptr<tavrel_audio::CaptureRing>& ring) {
    // The stream already runs, its cycles let go until now; PipeWire's thread sees the
    // ring, reset by the caller, from its next cycle on. detach() ends its every call
    // into the ring, so a ring never has to be kept for it.
    kept_relay().attach(ring.get(), format_.channels);
}

bool PipeWireSource::format_changed() {
    cycles_before_last_ = cycles_at_last_;
    cycles_at_last_ = kept_relay().cycles.load();
    // A server that has gone delivers nothing more: the stream list, read through a
    // stream made again, rebuilds the pass.
    const PipeWireCapture* capture = kept_stream();
    if (!capture || !capture->connected()) return false;
    generation_seen_ = capture->format_generation();
    stream_made_ = kept_streams_made();
    return stream_format(capture->format()) != format_;
}

bool PipeWireSource::format_change_announced() {
    const PipeWireCapture* capture = kept_stream();
    if (!capture) return false;
    // A stream made again (its server restarted) counts its formats afresh.
    const std::uint64_t generation = capture->format_generation();
    if (generation == generation_seen_ && kept_streams_made() == stream_made_) return false;
    generation_seen_ = generation;
    stream_made_ = kept_streams_made();
    return stream_format(capture->format()) != format_;
}

}  // namespace tavrel_linux

namespace tavrel_audio::system {

std::unique_ptr<CaptureSource> open_capture_source(const Process& target, const std::vector<AudioKey>&) {
    // PipeWire links the meeting's streams as they come and go: the source follows the
    // meeting's main process rather than a list of them.
    return std::make_unique<tavrel_linux::PipeWireSource>(target);
}

std::vector<AudioKey> audio_processes(const Process& target) {
    // The streams the run's capture stream has linked: a new one is linked as soon as it
    // appears, so the list changes exactly when what is captured does.
    const std::vector<std::uint32_t> streams = tavrel_linux::kept_capture(target).streams();
    return {streams.begin(), streams.end()};
}

}  // namespace tavrel_audio::system
