// The converter of a capture pass on a Mac: AVAudioConverter from the tap's stream to
// 16 kHz mono 16-bit PCM, with the buffers it converts between.
#pragma once

#include <cstdint>

#include "platform/api/AVFAudio.h"
#include "src/system/capture.h"

namespace tavrel_mac {

// Room for a full input buffer at the lowest tap rate (8 kHz: 8192 frames) and what the
// converter may hold back from the call before.
inline constexpr mac::AVAudioFrameCount kConvertedFrames = 8256;
inline constexpr double kCaptureRate = 16000.0;

// The formats, converter and buffers of one pass, released in reverse order of
// declaration: output buffer, input buffer, converter, target and source formats.
// Main thread only.
struct Conversion final : tavrel_audio::system::Resampler {
    // Raises "converter_unavailable" when a format, the converter or a buffer cannot be
    // made for `source` (the pass's stream: the tap's layout at the device's rate).
    explicit Conversion(const AudioStreamBasicDescription& source);

    void* input_data() override;
    // Raises "conversion_failed" when the input buffer refuses the length (never expected,
    // and never silent: it would convert stale samples) or the converter reports an error.
    void convert(std::uint32_t frames) override;
    const std::int16_t* converted() const override;
    std::uint32_t converted_frames() const override;

    mac::AudioFormat source_format;
    mac::AudioFormat target_format;
    mac::AudioConverter converter;
    mac::PCMBuffer input;
    mac::PCMBuffer output;
};

// The converter's input block for one conversion call: hands over `buffer` the first
// time it is asked (setting *handed_over) and answers "no data now" after that, never
// "end of stream", so the converter keeps its state from one call to the next.
mac::AVAudioConverterInputBlock capture_input_block(const mac::PCMBuffer* buffer, bool* handed_over);

}  // namespace tavrel_mac
