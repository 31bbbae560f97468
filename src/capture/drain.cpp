/*
 * Moves frames from the ring through the resampler to the descriptor. Taking fills the resampler's
 * input, converting uses that count, and writing sends the result, so the order is fixed.
 */
#include "src/capture/drain.h"

#include "src/cli/stdout_writer.h"

namespace tavrel_audio {

std::uint32_t take_waiting(CaptureRing& ring, system::Resampler& resampler) {
    return take_frames(ring, resampler.input_data(), kDrainFrames);
}

void convert_input(system::Resampler& resampler, std::uint32_t frames) { resampler.convert(frames); }

void write_converted(const system::Resampler& resampler, const Lifetime& lifetime, int fd) {
    const std::uint32_t frames = resampler.converted_frames();
    if (frames == 0) return;
    // Two bytes per converted frame: 160 frames write 320 bytes.
    write_all(resampler.converted(), std::size_t{frames} * 2, lifetime, fd);
}

void idle_wait(CaptureRing& ring) { ring.wait_for_frames(kIdleWait); }

bool convert_waiting(CaptureRing& ring, system::Resampler& resampler) {
    const std::uint32_t frames = take_waiting(ring, resampler);
    if (frames == 0) return false;
    convert_input(resampler, frames);
    return true;
}

void drain_step(CaptureRing& ring, system::Resampler& resampler, const Lifetime& lifetime, int fd) {
    // Waiting only when nothing was taken lets a backlog drain without pauses.
    if (!convert_waiting(ring, resampler)) {
        idle_wait(ring);
        return;
    }
    write_converted(resampler, lifetime, fd);
}

}  // namespace tavrel_audio
