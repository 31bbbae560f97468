// The capture converter on Linux: the source's channels mixed to mono, resampled to
// 16 kHz with libsoxr (high quality, one thread, streaming, its state carried from call
// to call), rounded and clipped to 16-bit without dither. The same recipe as the
// simulated Mac's converter, so both platforms deliver the same quality.
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "src/cli/errors.h"
#include "src/system/capture.h"

namespace tavrel_audio::system {

namespace {

constexpr double kTargetRate = 16000;

class SoxrResampler final : public Resampler {
public:
    SoxrResampler(const StreamFormat& from, soxr_t resampler)
        : from_(from),
          resampler_(resampler),
          input_(std::size_t{kConverterInputFrames} * from.bytes_per_frame),
          mono_(kConverterInputFrames),
          // What one call can give: its input at the new rate, and what the filter held.
          resampled_(static_cast<std::size_t>(std::ceil(kConverterInputFrames * kTargetRate / from.rate)) + 1024),
          output_(resampled_.size()) {}

    ~SoxrResampler() override {
        if (resampler_ != nullptr) soxr_delete(resampler_);
    }
    SoxrResampler(const SoxrResampler&) = delete;
    SoxrResampler& operator=(const SoxrResampler&) = delete;

    void* input_data() override { return input_.data(); }

    void convert(std::uint32_t frames) override {
        if (frames == 0 || frames > kConverterInputFrames) fail(code::conversion_failed);
        mix(frames);
        std::size_t made = 0;
        if (resampler_ == nullptr) {
            std::copy_n(mono_.data(), frames, resampled_.data());
            made = frames;
        } else {
            std::size_t consumed = 0;
            while (consumed < frames) {
                std::size_t used = 0, out = 0;
                if (soxr_process(resampler_, mono_.data() + consumed, frames - consumed, &used,
                                 resampled_.data() + made, resampled_.size() - made, &out) != nullptr)
                    fail(code::conversion_failed);
                consumed += used;
                made += out;
                if (used == 0 && out == 0) fail(code::conversion_failed);
            }
        }
        for (std::size_t i = 0; i < made; ++i) {
            const float scaled = std::nearbyint(resampled_[i] * 32768.0f);
            output_[i] = static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
        }
        converted_ = static_cast<std::uint32_t>(made);
    }

    const std::int16_t* converted() const override { return output_.data(); }
    std::uint32_t converted_frames() const override { return converted_; }

private:
    // Every channel of each frame averaged into mono_, as float in [-1, 1).
    void mix(std::uint32_t frames) {
        const std::uint32_t channels = from_.channels;
        const std::uint8_t* bytes = input_.data();
        for (std::uint32_t i = 0; i < frames; ++i) {
            float sum = 0;
            const std::uint8_t* frame = bytes + std::size_t{i} * from_.bytes_per_frame;
            for (std::uint32_t c = 0; c < channels; ++c) {
                if (from_.is_float) {
                    float sample;
                    std::memcpy(&sample, frame + c * sizeof(float), sizeof sample);
                    sum += sample;
                } else {
                    std::int16_t sample;
                    std::memcpy(&sample, frame + c * sizeof(std::int16_t), sizeof sample);
                    sum += static_cast<float>(sample) / 32768.0f;
                }
            }
            mono_[i] = sum / static_cast<float>(channels);
        }
    }

    StreamFormat from_;
    soxr_t resampler_;  // null when the source is at 16 kHz already: samples pass through
    std::vector<std::uint8_t> input_;
    std::vector<float> mono_;
    std::vector<float> resampled_;
    std::vector<std::int16_t> output_;
    std::uint32_t converted_ = 0;
};

// Native-endian interleaved 32-bit float or signed 16-bit PCM: what PipeWire and the
// PulseAudio protocol deliver to a capture stream that asks for it.
bool takes(const StreamFormat& format) {
    if (format.rate <= 0 || format.channels == 0 || format.non_interleaved || format.big_endian || !format.packed)
        return false;
    if (format.is_float) return format.bits_per_channel == 32 && format.bytes_per_frame == format.channels * 4;
    return format.is_signed_integer && format.bits_per_channel == 16 && format.bytes_per_frame == format.channels * 2;
}

}  // namespace

std::unique_ptr<Resampler> make_resampler(const StreamFormat& from) {
    if (!takes(from)) fail(code::converter_unavailable);
    soxr_t resampler = nullptr;
    if (from.rate != kTargetRate) {
        soxr_error_t error = nullptr;
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
        resampler = soxr_create(from.rate, kTargetRate, 1, &error, &io, &quality, &runtime);
        if (error != nullptr || resampler == nullptr) {
            if (resampler != nullptr) soxr_delete(resampler);
            fail(code::converter_unavailable);
        }
    }
    try {
        return std::make_unique<SoxrResampler>(from, resampler);
    } catch (...) {
        if (resampler != nullptr) soxr_delete(resampler);
        throw;
    }
}

}  // namespace tavrel_audio::system
