#include "tests/support/stream_formats.h"

#include <bit>
#include <cmath>

namespace test_support {

std::vector<std::uint8_t> encode(const AudioStreamBasicDescription& format, std::size_t frames,
                                 const std::function<double(std::size_t, UInt32)>& value) {
    const bool is_float = (format.mFormatFlags & kAudioFormatFlagIsFloat) != 0;
    const bool big_endian = (format.mFormatFlags & kAudioFormatFlagIsBigEndian) != 0;
    const UInt32 channels = format.mChannelsPerFrame;
    const UInt32 width = format.mBytesPerFrame / channels;
    std::vector<std::uint8_t> out;
    out.reserve(frames * format.mBytesPerFrame);
    for (std::size_t n = 0; n < frames; ++n) {
        for (UInt32 c = 0; c < channels; ++c) {
            const double x = value(n, c);
            std::uint64_t raw;
            if (is_float && width == 4)
                raw = std::bit_cast<std::uint32_t>(static_cast<float>(x));
            else if (is_float)
                raw = std::bit_cast<std::uint64_t>(x);
            else
                raw = static_cast<std::uint64_t>(std::llround(std::ldexp(x, int(format.mBitsPerChannel) - 1)));
            for (UInt32 i = 0; i < width; ++i)
                out.push_back(static_cast<std::uint8_t>(raw >> (8 * (big_endian ? width - 1 - i : i))));
        }
    }
    return out;
}

}  // namespace test_support
