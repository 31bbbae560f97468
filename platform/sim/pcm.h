// Stand-in internals: reading and writing linear PCM samples of any layout the stand-in
// supports (integer or float, 1 to 8 bytes per sample, either byte order, interleaved).
// Used by the process tap, which writes its audio in the tap's format, and by the
// converter, which reads any such format and writes its target format.
//
// Everything here is allocation-free so that the tap's I/O thread can use it.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>

#include "platform/api/CoreAudio.h"

namespace sim {

struct PcmLayout {
    UInt32 channels = 1;
    UInt32 width = 4;         // bytes per sample
    UInt32 frame_bytes = 4;   // bytes per frame (all channels, interleaved)
    bool is_float = true;     // IEEE float (width 4 or 8)
    bool is_signed = true;    // integers: two's complement, else offset binary
    bool big_endian = false;  // byte order of each sample
    // Integers whose value sits in the low `bits` bits of the sample (not packed,
    // aligned low); 0 when the value fills the whole width.
    UInt32 low_bits = 0;
};

// The layout of `description`, or none when it is not linear PCM the stand-in handles:
// interleaved (or mono), 1 to 8 bytes per frame split evenly over the channels, and
// float samples only of 4 or 8 bytes.
inline std::optional<PcmLayout> pcm_layout(const AudioStreamBasicDescription& description) {
    const AudioStreamBasicDescription& d = description;
    if (d.mFormatID != kAudioFormatLinearPCM) return std::nullopt;
    if (!(d.mSampleRate > 0) || !std::isfinite(d.mSampleRate)) return std::nullopt;
    if (d.mChannelsPerFrame == 0 || d.mBytesPerFrame == 0 || d.mBytesPerFrame > 8) return std::nullopt;
    if ((d.mFormatFlags & kAudioFormatFlagIsNonInterleaved) != 0 && d.mChannelsPerFrame != 1) return std::nullopt;
    if (d.mBytesPerFrame % d.mChannelsPerFrame != 0) return std::nullopt;
    PcmLayout layout;
    layout.channels = d.mChannelsPerFrame;
    layout.frame_bytes = d.mBytesPerFrame;
    layout.width = d.mBytesPerFrame / d.mChannelsPerFrame;
    layout.is_float = (d.mFormatFlags & kAudioFormatFlagIsFloat) != 0;
    layout.is_signed = (d.mFormatFlags & kAudioFormatFlagIsSignedInteger) != 0;
    layout.big_endian = (d.mFormatFlags & kAudioFormatFlagIsBigEndian) != 0;
    if (layout.is_float && layout.width != 4 && layout.width != 8) return std::nullopt;
    const UInt32 full = 8 * layout.width;
    const bool packed = (d.mFormatFlags & kAudioFormatFlagIsPacked) != 0;
    const bool aligned_high = (d.mFormatFlags & kAudioFormatFlagIsAlignedHigh) != 0;
    // A value aligned high reads the same as one filling the width (the low bits are
    // padding), so only a low-aligned value of fewer bits needs its own rule.
    if (!layout.is_float && !packed && !aligned_high && d.mBitsPerChannel > 0 && d.mBitsPerChannel < full)
        layout.low_bits = d.mBitsPerChannel;
    return layout;
}

namespace pcm_detail {

inline std::uint64_t load(const std::uint8_t* p, UInt32 width, bool big_endian) {
    std::uint64_t raw = 0;
    for (UInt32 i = 0; i < width; ++i) {
        const UInt32 shift = 8 * (big_endian ? width - 1 - i : i);
        raw |= std::uint64_t(p[i]) << shift;
    }
    return raw;
}

inline void store(std::uint8_t* p, std::uint64_t raw, UInt32 width, bool big_endian) {
    for (UInt32 i = 0; i < width; ++i) {
        const UInt32 shift = 8 * (big_endian ? width - 1 - i : i);
        p[i] = std::uint8_t(raw >> shift);
    }
}

// Sign-extends the low `bits` bits of `raw`.
inline std::int64_t extend(std::uint64_t raw, UInt32 bits) {
    if (bits >= 64) return static_cast<std::int64_t>(raw);
    const std::uint64_t sign = std::uint64_t(1) << (bits - 1);
    raw &= (sign << 1) - 1;
    return static_cast<std::int64_t>(raw ^ sign) - static_cast<std::int64_t>(sign);
}

}  // namespace pcm_detail

// One sample at `p`, as a value in [-1, 1) for integers.
inline double pcm_read(const PcmLayout& layout, const std::uint8_t* p) {
    const std::uint64_t raw = pcm_detail::load(p, layout.width, layout.big_endian);
    if (layout.is_float) {
        if (layout.width == 4) {
            const auto bits = static_cast<std::uint32_t>(raw);
            float value;
            std::memcpy(&value, &bits, sizeof value);
            return value;
        }
        double value;
        std::memcpy(&value, &raw, sizeof value);
        return value;
    }
    const UInt32 bits = layout.low_bits != 0 ? layout.low_bits : 8 * layout.width;
    std::int64_t value;
    if (layout.is_signed) {
        value = pcm_detail::extend(raw, bits);
    } else {
        // Offset binary: flipping the top bit gives two's complement.
        value = pcm_detail::extend(raw ^ (std::uint64_t(1) << (bits - 1)), bits);
    }
    return std::ldexp(static_cast<double>(value), -static_cast<int>(bits - 1));
}

// Writes `value` as one sample at `p`: integers are rounded (half away from zero) and
// clipped to their range, without dither.
inline void pcm_write(const PcmLayout& layout, double value, std::uint8_t* p) {
    if (layout.is_float) {
        if (layout.width == 4) {
            const float narrow = static_cast<float>(value);
            std::uint32_t bits;
            std::memcpy(&bits, &narrow, sizeof bits);
            pcm_detail::store(p, bits, 4, layout.big_endian);
        } else {
            std::uint64_t bits;
            std::memcpy(&bits, &value, sizeof bits);
            pcm_detail::store(p, bits, 8, layout.big_endian);
        }
        return;
    }
    const UInt32 bits = layout.low_bits != 0 ? layout.low_bits : 8 * layout.width;
    const double scale = std::ldexp(1.0, static_cast<int>(bits - 1));
    const double rounded = std::isnan(value) ? 0.0 : std::round(value * scale);
    const std::int64_t highest = bits == 64 ? INT64_MAX : (std::int64_t(1) << (bits - 1)) - 1;
    std::int64_t sample;
    if (rounded >= scale)
        sample = highest;
    else if (rounded < -scale)
        sample = -highest - 1;
    else
        sample = static_cast<std::int64_t>(rounded);
    std::uint64_t raw = static_cast<std::uint64_t>(sample);
    if (!layout.is_signed) {
        raw ^= std::uint64_t(1) << (bits - 1);
        if (bits < 64) raw &= (std::uint64_t(1) << bits) - 1;
    }
    pcm_detail::store(p, raw, layout.width, layout.big_endian);
}

}  // namespace sim
