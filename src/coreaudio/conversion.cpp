/*
 * Converts a pass's captured samples to 16 kHz mono 16-bit PCM, one input buffer at a time.
 * Samples are written at input_data(), convert() is told how many frames they make, and the result
 * is then read through converted() and converted_frames() before the next convert() overwrites it.
 */
#include "src/coreaudio/conversion.h"

#include <optional>
#include <stdexcept>

#include "src/cli/errors.h"

namespace tavrel_mac {

namespace {

[[noreturn]] void unavailable() { tavrel_audio::fail(tavrel_audio::code::converter_unavailable); }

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
    input = mac::PCMBuffer::initWithPCMFormat(source_format, tavrel_audio::system::kConverterInputFrames);
    if (!input) unavailable();
    // At 8 kHz each input frame becomes two (16000 / 8000), so 8192 output frames leave 64 of the
    // 8256 for held-back samples.
    output = mac::PCMBuffer::initWithPCMFormat(target_format, kConvertedFrames);
    if (!output) unavailable();
}

mac::AVAudioConverterInputBlock capture_input_block(const mac::PCMBuffer* buffer, bool* handed_over) {
    // Both captures are plain pointers, so the buffer and the flag must outlive the conversion
    // call that uses the block.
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

void* Conversion::input_data() { return input.mutableAudioBufferList()->mBuffers[0].mData; }

void Conversion::convert(std::uint32_t frames) {
    if (!input.setFrameLength(frames)) tavrel_audio::fail(tavrel_audio::code::conversion_failed);
    bool handed_over = false;
    std::optional<mac::Error> error;
    const mac::AVAudioConverterOutputStatus status =
        converter.convertToBuffer(output, &error, capture_input_block(&input, &handed_over));
    // Running out of input is not a failure here: the block offers one buffer per call, then
    // reports no data.
    if (status == mac::AVAudioConverterOutputStatus_Error || error)
        tavrel_audio::fail(tavrel_audio::code::conversion_failed);
}

const std::int16_t* Conversion::converted() const {
    return static_cast<const std::int16_t*>(output.audioBufferList()->mBuffers[0].mData);
}

std::uint32_t Conversion::converted_frames() const { return output.frameLength(); }

}  // namespace tavrel_mac
