// The main thread's half of the capture data path: whole frames out of the ring, through
// the platform's converter to 16 kHz mono 16-bit PCM, and out on standard output.
#pragma once

#include <chrono>
#include <cstdint>

#include "src/capture/capture_ring.h"
#include "src/process/lifetime.h"
#include "src/system/capture.h"

namespace tavrel_audio {

// Most frames one drain step takes out of the ring.
inline constexpr std::uint32_t kDrainFrames = system::kConverterInputFrames;
// Longest the drain waits for the audio thread's next block when less than a frame is
// waiting. Longer than the cycles a capture meets (512 frames: 10.7 ms at 48 kHz, 32 ms
// at a headset's 16 kHz call rate; PipeWire's default quantum, 21.3 ms), so that the loop
// passes once per cycle: a shorter bound would end most waits before the block came and
// cost a pass, and its checks, each time. While the source delivers nothing, the pass
// and its checks still come 20 times a second, and a stop signal is seen within this.
inline constexpr std::chrono::milliseconds kIdleWait{50};

// The drain step in its parts, for a caller that looks at something between taking the
// frames and converting them.
// Takes up to kDrainFrames whole frames out of the ring into the converter's input; the
// number taken, 0 when less than one frame was waiting.
std::uint32_t take_waiting(CaptureRing& ring, system::Resampler& resampler);
// Converts the `frames` frames take_waiting took. Raises "conversion_failed" when the
// converter fails.
void convert_input(system::Resampler& resampler, std::uint32_t frames);
// Writes what the last conversion gave to `fd` with write_all; raises what it raises.
void write_converted(const system::Resampler& resampler, const Lifetime& lifetime, int fd = 1);
// Waits for the audio thread's next block, at most kIdleWait: what the drain does when
// nothing was waiting.
void idle_wait(CaptureRing& ring);

// Takes up to kDrainFrames whole frames out of the ring and converts them. False when
// less than one frame was waiting (nothing converted). Raises "conversion_failed" when the
// converter fails.
bool convert_waiting(CaptureRing& ring, system::Resampler& resampler);

// One drain step: converts what is waiting and writes the converted samples to `fd` with
// write_all, or waits (idle_wait) when less than one frame is waiting. Raises what
// convert_waiting and write_all raise.
void drain_step(CaptureRing& ring, system::Resampler& resampler, const Lifetime& lifetime, int fd = 1);

}  // namespace tavrel_audio
