// AVFAudio formats, PCM buffers and the sample-rate and channel converter (the
// Objective-C face; see Foundation.h for what the types are).
#pragma once

#include <functional>
#include <optional>

#include "platform/api/CoreAudio.h"
#include "platform/api/Foundation.h"

namespace mac {

using AVAudioFrameCount = UInt32;
using AVAudioPacketCount = UInt32;
using AVAudioChannelCount = UInt32;

enum AVAudioCommonFormat : long {
    AVAudioOtherFormat = 0,
    AVAudioPCMFormatFloat32 = 1,
    AVAudioPCMFormatFloat64 = 2,
    AVAudioPCMFormatInt16 = 3,
    AVAudioPCMFormatInt32 = 4,
};

// AVAudioFormat.
class AudioFormat {
public:
    struct Impl;
    AudioFormat() = default;
    explicit AudioFormat(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

    // initWithStreamDescription: nil when the description is not one the platform
    // can handle.
    static AudioFormat initWithStreamDescription(const AudioStreamBasicDescription& description);
    // initWithCommonFormat:sampleRate:channels:interleaved:
    static AudioFormat initWithCommonFormat(AVAudioCommonFormat format, double sampleRate, AVAudioChannelCount channels,
                                            bool interleaved);

    explicit operator bool() const { return impl_ != nullptr; }
    const std::shared_ptr<const Impl>& impl() const { return impl_; }

private:
    std::shared_ptr<const Impl> impl_;
};

// AVAudioPCMBuffer.
class PCMBuffer {
public:
    struct Impl;
    PCMBuffer() = default;
    explicit PCMBuffer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

    // initWithPCMFormat:frameCapacity: nil when the format is nil or not linear PCM (on
    // a Mac the framework raises; the backend answers nil), has zero bytes per frame, or
    // needs more bytes than a UInt32 counts. A capacity of zero makes a buffer that
    // holds no frames, as on a Mac.
    static PCMBuffer initWithPCMFormat(const AudioFormat& format, AVAudioFrameCount frameCapacity);

    AVAudioFrameCount frameLength() const;
    // Sets the number of valid frames and mDataByteSize of the buffers. False, and
    // nothing changed, beyond the capacity (on a Mac the framework raises; the backend
    // answers false).
    [[nodiscard]] bool setFrameLength(AVAudioFrameCount length) const;
    const AudioBufferList* audioBufferList() const;
    AudioBufferList* mutableAudioBufferList() const;

    explicit operator bool() const { return impl_ != nullptr; }
    const std::shared_ptr<Impl>& impl() const { return impl_; }

private:
    std::shared_ptr<Impl> impl_;
};

enum AVAudioConverterInputStatus : long {
    AVAudioConverterInputStatus_HaveData = 0,
    AVAudioConverterInputStatus_NoDataNow = 1,
    AVAudioConverterInputStatus_EndOfStream = 2,
};

enum AVAudioConverterOutputStatus : long {
    AVAudioConverterOutputStatus_HaveData = 0,
    AVAudioConverterOutputStatus_InputRanDry = 1,
    AVAudioConverterOutputStatus_EndOfStream = 2,
    AVAudioConverterOutputStatus_Error = 3,
};

// AVAudioConverterInputBlock: called by the converter for more input; returns a buffer
// and sets the status to HaveData, or returns nil and sets NoDataNow or EndOfStream.
// The backend wraps it in the block the framework calls; the block is called on the
// calling thread before convertToBuffer returns, and must not throw.
using AVAudioConverterInputBlock =
    std::function<PCMBuffer(AVAudioPacketCount inNumberOfPackets, AVAudioConverterInputStatus* outStatus)>;

// AVAudioConverter.
class AudioConverter {
public:
    struct Impl;
    AudioConverter() = default;
    explicit AudioConverter(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

    // initFromFormat:toFormat: nil when no conversion between the two exists. A new
    // converter does not mix: it maps the first input channels to the outputs and drops
    // the rest (AVAudioConverter's `downmix` is NO by default).
    static AudioConverter initFromFormat(const AudioFormat& from, const AudioFormat& to);

    // AVAudioConverter's `downmix`: when true, more input channels than output channels
    // are mixed down instead of dropped.
    void setDownmix(bool downmix) const;

    // convertToBuffer:error:withInputFromBlock: fills `outputBuffer` from the input the
    // block hands over. Input that NoDataNow leaves unconverted stays in the converter's
    // state for the next call; EndOfStream flushes it. A buffer of another format than
    // the converter's answers Error with an Error (on a Mac the framework may raise; the
    // backend answers the same).
    AVAudioConverterOutputStatus convertToBuffer(const PCMBuffer& outputBuffer, std::optional<Error>* outError,
                                                 const AVAudioConverterInputBlock& inputBlock) const;

    explicit operator bool() const { return impl_ != nullptr; }
    const std::shared_ptr<Impl>& impl() const { return impl_; }

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace mac
