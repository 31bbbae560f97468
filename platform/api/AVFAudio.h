// AVFAudio formats, PCM buffers and the sample-rate and channel converter.
//
// Objects that Objective-C would return as nil come back as null unique_ptrs.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "platform/api/CoreAudio.h"
#include "platform/api/Foundation.h"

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

class AVAudioFormat {
public:
    // initWithStreamDescription: null when the description is not one this platform
    // can handle.
    static std::unique_ptr<AVAudioFormat> initWithStreamDescription(const AudioStreamBasicDescription& description);
    // initWithCommonFormat:sampleRate:channels:interleaved:
    static std::unique_ptr<AVAudioFormat> initWithCommonFormat(AVAudioCommonFormat format, double sampleRate,
                                                               AVAudioChannelCount channels, bool interleaved);

    const AudioStreamBasicDescription* streamDescription() const { return &description_; }
    double sampleRate() const { return description_.mSampleRate; }
    AVAudioChannelCount channelCount() const { return description_.mChannelsPerFrame; }

    explicit AVAudioFormat(const AudioStreamBasicDescription& description) : description_(description) {}

private:
    AudioStreamBasicDescription description_;
};

class AVAudioPCMBuffer {
public:
    // initWithPCMFormat:frameCapacity: null when the format is not PCM or the capacity
    // is zero. The buffer shares the format.
    static std::unique_ptr<AVAudioPCMBuffer> initWithPCMFormat(const AVAudioFormat& format,
                                                               AVAudioFrameCount frameCapacity);
    ~AVAudioPCMBuffer();
    AVAudioPCMBuffer(const AVAudioPCMBuffer&) = delete;
    AVAudioPCMBuffer& operator=(const AVAudioPCMBuffer&) = delete;

    const AVAudioFormat& format() const { return format_; }
    AVAudioFrameCount frameCapacity() const { return capacity_; }
    AVAudioFrameCount frameLength() const { return length_; }
    // Also sets mDataByteSize of the buffers; must not exceed the capacity.
    void setFrameLength(AVAudioFrameCount length);
    const AudioBufferList* audioBufferList() const { return list_; }
    AudioBufferList* mutableAudioBufferList() { return list_; }

private:
    AVAudioPCMBuffer(const AVAudioFormat& format, AVAudioFrameCount capacity);
    AVAudioFormat format_;
    AVAudioFrameCount capacity_;
    AVAudioFrameCount length_ = 0;
    std::unique_ptr<std::uint8_t[]> storage_;
    AudioBufferList* list_ = nullptr;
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

// Called by the converter for more input; returns a buffer and sets the status to
// HaveData, or returns null and sets NoDataNow or EndOfStream.
using AVAudioConverterInputBlock =
    std::function<AVAudioPCMBuffer*(AVAudioPacketCount inNumberOfPackets, AVAudioConverterInputStatus* outStatus)>;

class AVAudioConverter {
public:
    // initFromFormat:toFormat: null when no conversion between the two exists.
    static std::unique_ptr<AVAudioConverter> initFromFormat(const AVAudioFormat& from, const AVAudioFormat& to);
    virtual ~AVAudioConverter() = default;

    // convertToBuffer:error:withInputFromBlock: fills outputBuffer from the input the
    // block hands over. Input that NoDataNow leaves unconverted stays in the converter's
    // state for the next call; EndOfStream flushes it.
    virtual AVAudioConverterOutputStatus convertToBuffer(AVAudioPCMBuffer* outputBuffer,
                                                         std::optional<NSError>* outError,
                                                         const AVAudioConverterInputBlock& inputBlock) = 0;
    virtual void reset() = 0;
};
