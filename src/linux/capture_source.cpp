#include "src/linux/capture_source.h"

#include "src/linux/errors.h"

namespace tavrel_linux {

using tavrel_audio::system::StreamFormat;

namespace {

PipeWireSource* current_source = nullptr;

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

PipeWireSource::PipeWireSource(const Process& target) : target_(target) {
    capture_.emplace(&PipeWireSource::deliver, this);
    const CaptureFormat format = capture_->format();
    if (format.rate == 0 || format.channels == 0) fail(code::unsupported_tap_format);
    channels_ = format.channels;
    format_ = stream_format(format);
    generation_seen_ = capture_->format_generation();
    capture_->follow(target_);
    current_source = this;
}

PipeWireSource::~PipeWireSource() {
    if (current_source == this) current_source = nullptr;
    capture_.reset();
}

PipeWireSource* PipeWireSource::current() { return current_source; }

void PipeWireSource::deliver(void* user, const float* samples, std::uint32_t frames, std::uint32_t channels) noexcept {
    auto* self = static_cast<PipeWireSource*>(user);
    tavrel_audio::CaptureRing* ring = self->ring_.load(std::memory_order_acquire);
    if (ring == nullptr) return;
    ring->count_cycle();
    if (channels != self->channels_) {
        ring->mark_layout_changed();
        return;
    }
    ring->push(samples, std::uint64_t{frames} * channels * sizeof(float));
}

void PipeWireSource::start(std::unique_ptr<tavrel_audio::CaptureRing>& ring) {
    // The stream already runs (its cycles were let go until now); PipeWire's thread sees
    // the ring, reset by the caller, from its next cycle on. Destroying the stream always
    // stops that thread's calls, so the ring never has to be kept.
    ring_.store(ring.get(), std::memory_order_release);
}

bool PipeWireSource::format_changed() {
    // A server that has gone delivers nothing more; the stream list (read afresh from a
    // new connection) or the stall rule rebuilds the pass.
    if (!capture_->connected()) return false;
    generation_seen_ = capture_->format_generation();
    return stream_format(capture_->format()) != format_;
}

bool PipeWireSource::format_change_announced() {
    const std::uint64_t generation = capture_->format_generation();
    if (generation == generation_seen_) return false;
    generation_seen_ = generation;
    return stream_format(capture_->format()) != format_;
}

std::optional<std::vector<std::uint32_t>> PipeWireSource::streams() const {
    if (!capture_->connected()) return std::nullopt;
    return capture_->streams();
}

}  // namespace tavrel_linux

namespace tavrel_audio::system {

std::unique_ptr<CaptureSource> open_capture_source(const Process& target, const std::vector<AudioKey>&) {
    // PipeWire links the meeting's streams as they come and go: the source follows the
    // meeting's main process rather than a list of them.
    return std::make_unique<tavrel_linux::PipeWireSource>(target);
}

}  // namespace tavrel_audio::system
