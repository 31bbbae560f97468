// The main thread's half of the capture data path: whole frames out of the ring,
// through the converter to 16 kHz mono 16-bit PCM, and out on standard output.
#pragma once

#include <cstddef>

#include "platform/api/AVFAudio.h"
#include "src/capture/capture_ring.h"
#include "src/process/lifetime.h"

namespace tavrel_audio {

// Most frames one drain step takes out of the ring.
inline constexpr mac::AVAudioFrameCount kDrainFrames = 4096;
// Room for a full input buffer at the lowest tap rate (8 kHz: 8192 frames) and what the
// converter may hold back from the call before.
inline constexpr mac::AVAudioFrameCount kConvertedFrames = 8256;
inline constexpr double kCaptureRate = 16000.0;

// The formats, converter and buffers of one pass, released in reverse order of
// declaration: output buffer, input buffer, converter, target and source formats.
// Main thread only.
struct Conversion {
    // Raises "converter_unavailable" when a format, the converter or a buffer cannot be
    // made for `source` (the pass's accepted tap format).
    explicit Conversion(const AudioStreamBasicDescription& source);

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

// The drain step in its three parts, for a caller that looks at something between
// taking the frames and converting them.
// Takes up to kDrainFrames whole frames out of the ring into `conversion.input`; the
// number taken, 0 when less than one frame was waiting.
std::uint32_t take_waiting(CaptureRing& ring, Conversion& conversion);
// Converts what `conversion.input` holds into `conversion.output`. Raises
// "conversion_failed" when the converter reports an error.
void convert_input(Conversion& conversion);
// Writes what `conversion.output` holds to `fd` with write_all; raises what it raises.
void write_converted(const Conversion& conversion, const Lifetime& lifetime, int fd = 1);
// How long the drain rests when nothing was waiting.
void idle_wait();

// Takes up to kDrainFrames whole frames out of the ring and converts them into
// `conversion.output`. False when less than one frame was waiting (nothing converted).
// Raises "conversion_failed" when the converter reports an error.
bool convert_waiting(CaptureRing& ring, Conversion& conversion);

// One drain step: converts what is waiting and writes the converted samples to `fd` with
// write_all, or sleeps 5 ms when less than one frame is waiting. Raises what
// convert_waiting and write_all raise.
void drain_step(CaptureRing& ring, Conversion& conversion, const Lifetime& lifetime, int fd = 1);

}  // namespace tavrel_audio
