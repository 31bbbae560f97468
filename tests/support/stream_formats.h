// Stream formats as the tests describe them: linear PCM descriptions built from a few
// numbers, and samples encoded in such a format without the stand-in's own sample code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/api/CoreAudio.h"

namespace test_support {

// Interleaved linear PCM: `width` bytes per sample, `bits` of them used (0: all), the
// samples low-aligned in their bytes when not packed.
struct PcmLayout {
    double rate = 0;
    UInt32 width = 0;
    UInt32 channels = 1;
    bool is_float = false;
    bool big_endian = false;
    UInt32 bits = 0;
    bool packed = true;
};

constexpr AudioStreamBasicDescription pcm(const PcmLayout& layout) {
    AudioStreamBasicDescription d{};
    d.mSampleRate = layout.rate;
    d.mFormatID = kAudioFormatLinearPCM;
    d.mFormatFlags = (layout.is_float ? kAudioFormatFlagIsFloat : kAudioFormatFlagIsSignedInteger) |
                     (layout.packed ? kAudioFormatFlagIsPacked : 0) |
                     (layout.big_endian ? kAudioFormatFlagIsBigEndian : 0);
    d.mBytesPerFrame = layout.width * layout.channels;
    d.mBytesPerPacket = d.mBytesPerFrame;
    d.mFramesPerPacket = 1;
    d.mChannelsPerFrame = layout.channels;
    d.mBitsPerChannel = layout.bits != 0 ? layout.bits : 8 * layout.width;
    return d;
}

// Mono, packed, little-endian: the formats a tap reports and the tool asks for.
constexpr AudioStreamBasicDescription pcm(double rate, UInt32 width, bool is_float) {
    return pcm(PcmLayout{rate, width, 1, is_float});
}

// `format` with one change made by `change(AudioStreamBasicDescription&)`.
template <class Change>
AudioStreamBasicDescription with(AudioStreamBasicDescription format, Change change) {
    change(format);
    return format;
}

// What the tool plays: 24 kHz mono 16-bit signed integers.
inline constexpr AudioStreamBasicDescription kPlayFormat = pcm(24000, 2, false);

// `frames` frames of `format`, each sample `value(frame, channel)` in [-1, 1) scaled to the
// sample's bits, in the format's byte order.
std::vector<std::uint8_t> encode(const AudioStreamBasicDescription& format, std::size_t frames,
                                 const std::function<double(std::size_t frame, UInt32 channel)>& value);

}  // namespace test_support
