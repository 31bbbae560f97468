#include "src/coreaudio/capture_source.h"

#include <atomic>

#include "src/cli/errors.h"
#include "src/coreaudio/conversion.h"
#include "src/coreaudio/properties.h"

namespace tavrel_mac {

using tavrel_audio::system::StreamFormat;

StreamFormat stream_format(const AudioStreamBasicDescription& d) {
    StreamFormat format;
    format.rate = d.mSampleRate;
    format.channels = d.mChannelsPerFrame;
    format.bytes_per_frame = d.mBytesPerFrame;
    format.bits_per_channel = d.mBitsPerChannel;
    format.is_float = (d.mFormatFlags & kAudioFormatFlagIsFloat) != 0;
    format.is_signed_integer = (d.mFormatFlags & kAudioFormatFlagIsSignedInteger) != 0;
    format.big_endian = (d.mFormatFlags & kAudioFormatFlagIsBigEndian) != 0;
    format.packed = (d.mFormatFlags & kAudioFormatFlagIsPacked) != 0;
    format.aligned_high = (d.mFormatFlags & kAudioFormatFlagIsAlignedHigh) != 0;
    format.non_interleaved = (d.mFormatFlags & kAudioFormatFlagIsNonInterleaved) != 0;
    format.non_mixable = (d.mFormatFlags & kAudioFormatFlagIsNonMixable) != 0;
    return format;
}

AudioStreamBasicDescription stream_description(const StreamFormat& format) {
    AudioStreamBasicDescription d{};
    d.mSampleRate = format.rate;
    d.mFormatID = kAudioFormatLinearPCM;
    d.mFormatFlags = (format.is_float ? kAudioFormatFlagIsFloat : 0) |
                     (format.is_signed_integer ? kAudioFormatFlagIsSignedInteger : 0) |
                     (format.big_endian ? kAudioFormatFlagIsBigEndian : 0) |
                     (format.packed ? kAudioFormatFlagIsPacked : 0) |
                     (format.aligned_high ? kAudioFormatFlagIsAlignedHigh : 0) |
                     (format.non_interleaved ? kAudioFormatFlagIsNonInterleaved : 0) |
                     (format.non_mixable ? kAudioFormatFlagIsNonMixable : 0);
    d.mBytesPerPacket = format.bytes_per_frame;
    d.mFramesPerPacket = 1;
    d.mBytesPerFrame = format.bytes_per_frame;
    d.mChannelsPerFrame = format.channels;
    d.mBitsPerChannel = format.bits_per_channel;
    return d;
}

TapSource::TapSource(const std::vector<AudioObjectID>& processes) : processes_(processes) {
    try {
        tap_.emplace(processes_);
    } catch (const ProcessesGone& gone) {
        throw tavrel_audio::system::CaptureKeysGone(gone.what());
    }
}

StreamFormat TapSource::format() const { return stream_format(tap_->stream_format()); }

void TapSource::start(std::unique_ptr<CaptureRing>& ring) {
    io_proc_.emplace(ring);
    io_proc_->start(tap_->device_id(), input_callback);
}

bool TapSource::format_changed() { return tap_->stream_changed(); }

bool TapSource::format_change_announced() {
    return tap_->change_notice().exchange(false, std::memory_order_seq_cst) && tap_->stream_changed();
}

bool TapSource::output_running() {
    // An object that has gone runs nothing (the process list shows the change); any other
    // failure raises "CoreAudio error N".
    for (const AudioObjectID object : processes_) {
        UInt32 running = 0;
        const OSStatus status = read_value(object, kAudioProcessPropertyIsRunningOutput, &running);
        if (object_gone(status)) continue;
        check(status);
        if (running != 0) return true;
    }
    return false;
}

}  // namespace tavrel_mac

namespace tavrel_audio::system {

std::unique_ptr<CaptureSource> open_capture_source(const Process&, const std::vector<AudioKey>& keys) {
    // The tap hears exactly the listed process objects; keys come from audio_processes,
    // which makes them of object IDs.
    const std::vector<AudioObjectID> processes(keys.begin(), keys.end());
    return std::make_unique<tavrel_mac::TapSource>(processes);
}

std::unique_ptr<Resampler> make_resampler(const StreamFormat& from) {
    return std::make_unique<tavrel_mac::Conversion>(tavrel_mac::stream_description(from));
}

}  // namespace tavrel_audio::system
