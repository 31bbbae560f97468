#include "src/capture/conversion.h"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>

#include "src/cli/errors.h"
#include "src/cli/stdout_writer.h"

namespace tavrel_audio {

namespace {

// How long the supervision loop rests when the ring holds less than a frame: short
// against the tap's 10 ms cycle, so the ring never backs up while the loop sleeps.
constexpr std::chrono::milliseconds kIdleSleep{5};

[[noreturn]] void unavailable() { fail(code::converter_unavailable); }

}  // namespace

Conversion::Conversion(const AudioStreamBasicDescription& source) {
    source_format = mac::AudioFormat::initWithStreamDescription(source);
    if (!source_format) unavailable();
    target_format = mac::AudioFormat::initWithCommonFormat(mac::AVAudioPCMFormatInt16, kCaptureRate, 1, true);
    if (!target_format) unavailable();
    converter = mac::AudioConverter::initFromFormat(source_format, target_format);
    if (!converter) unavailable();
    // Mix every channel the source has into the mono target; a converter left as made
    // would keep the first channel and drop the others.
    converter.setDownmix(true);
    input = mac::PCMBuffer::initWithPCMFormat(source_format, kDrainFrames);
    if (!input) unavailable();
    output = mac::PCMBuffer::initWithPCMFormat(target_format, kConvertedFrames);
    if (!output) unavailable();
}

mac::AVAudioConverterInputBlock capture_input_block(const mac::PCMBuffer* buffer, bool* handed_over) {
    return [buffer, handed_over](mac::AVAudioPacketCount, mac::AVAudioConverterInputStatus* status) {
        if (*handed_over) {
            *status = mac::AVAudioConverterInputStatus_NoDataNow;
            return mac::PCMBuffer();
        }
        *handed_over = true;
        *status = mac::AVAudioConverterInputStatus_HaveData;
        return *buffer;
    };
}

std::uint32_t take_waiting(CaptureRing& ring, Conversion& conversion) {
    const mac::PCMBuffer& input = conversion.input;
    const std::uint32_t frames = take_frames(ring, input.mutableAudioBufferList()->mBuffers[0].mData, kDrainFrames);
    // A length the buffer refuses would convert stale samples: never expected, never silent.
    if (frames != 0 && !input.setFrameLength(frames)) fail(code::conversion_failed);
    return frames;
}

void idle_wait() { std::this_thread::sleep_for(kIdleSleep); }

bool convert_waiting(CaptureRing& ring, Conversion& conversion) {
    if (take_waiting(ring, conversion) == 0) return false;
    convert_input(conversion);
    return true;
}

void convert_input(Conversion& conversion) {
    const mac::PCMBuffer& input = conversion.input;
    bool handed_over = false;
    std::optional<mac::Error> error;
    const mac::AVAudioConverterOutputStatus status =
        conversion.converter.convertToBuffer(conversion.output, &error, capture_input_block(&input, &handed_over));
    if (status == mac::AVAudioConverterOutputStatus_Error || error) fail(code::conversion_failed);
}

void drain_step(CaptureRing& ring, Conversion& conversion, const Lifetime& lifetime, int fd) {
    if (!convert_waiting(ring, conversion)) {
        idle_wait();
        return;
    }
    write_converted(conversion, lifetime, fd);
}

void write_converted(const Conversion& conversion, const Lifetime& lifetime, int fd) {
    const mac::PCMBuffer& output = conversion.output;
    if (output.frameLength() == 0) return;
    write_all(output.audioBufferList()->mBuffers[0].mData, std::size_t{output.frameLength()} * 2, lifetime, fd);
}

}  // namespace tavrel_audio
