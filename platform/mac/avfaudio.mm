// AVFAudio: formats, PCM buffers and the converter.
//
// AVFAudio raises Objective-C exceptions where the seam answers with a failure value (a
// buffer of a format that is not PCM, a frame length beyond the capacity, buffers of the
// wrong format handed to the converter). None may unwind into C++: each call that can
// raise is tested first where the rule is documented, and caught where it is not.
#include "platform/mac/objc.h"

#include <memory>

namespace {

// The NSError the seam reports for a conversion the framework refused by raising.
mac::Error raised_error() { return mac::Error{"NSOSStatusErrorDomain", kAudio_ParamError}; }

}  // namespace

namespace mac {

// ---- formats ------------------------------------------------------------------------------

AudioFormat AudioFormat::initWithStreamDescription(const AudioStreamBasicDescription& description) {
    @autoreleasepool {
        AVAudioFormat* made = nil;
        @try {
            made = [[AVAudioFormat alloc] initWithStreamDescription:&description];
        } @catch (NSException*) {
            made = nil;
        }
        if (made == nil) return {};
        return AudioFormat(std::make_shared<const Impl>(Impl{made}));
    }
}

AudioFormat AudioFormat::initWithCommonFormat(AVAudioCommonFormat format, double sampleRate,
                                              AVAudioChannelCount channels, bool interleaved) {
    @autoreleasepool {
        AVAudioFormat* made = nil;
        @try {
            made = [[AVAudioFormat alloc] initWithCommonFormat:static_cast<::AVAudioCommonFormat>(format)
                                                    sampleRate:sampleRate
                                                      channels:channels
                                                   interleaved:interleaved];
        } @catch (NSException*) {
            made = nil;
        }
        if (made == nil) return {};
        return AudioFormat(std::make_shared<const Impl>(Impl{made}));
    }
}

// ---- PCM buffers --------------------------------------------------------------------------

PCMBuffer PCMBuffer::initWithPCMFormat(const AudioFormat& format, AVAudioFrameCount frameCapacity) {
    if (!format) return {};
    @autoreleasepool {
        // The framework raises for a format that is not PCM, and answers nil for zero
        // bytes per frame or a byte size beyond a UInt32.
        if (format.impl()->object.streamDescription->mFormatID != kAudioFormatLinearPCM) return {};
        AVAudioPCMBuffer* made = nil;
        @try {
            made = [[AVAudioPCMBuffer alloc] initWithPCMFormat:format.impl()->object frameCapacity:frameCapacity];
        } @catch (NSException*) {
            made = nil;
        }
        if (made == nil) return {};
        return PCMBuffer(std::make_shared<Impl>(Impl{made}));
    }
}

AVAudioFrameCount PCMBuffer::frameLength() const { return impl_->object.frameLength; }

bool PCMBuffer::setFrameLength(AVAudioFrameCount length) const {
    // The framework raises beyond the capacity.
    if (length > impl_->object.frameCapacity) return false;
    @try {
        impl_->object.frameLength = length;
    } @catch (NSException*) {
        return false;
    }
    return true;
}

const AudioBufferList* PCMBuffer::audioBufferList() const { return impl_->object.audioBufferList; }

AudioBufferList* PCMBuffer::mutableAudioBufferList() const { return impl_->object.mutableAudioBufferList; }

// ---- the converter ------------------------------------------------------------------------

AudioConverter AudioConverter::initFromFormat(const AudioFormat& from, const AudioFormat& to) {
    if (!from || !to) return {};
    @autoreleasepool {
        AVAudioConverter* made = nil;
        @try {
            made = [[AVAudioConverter alloc] initFromFormat:from.impl()->object toFormat:to.impl()->object];
        } @catch (NSException*) {
            made = nil;
        }
        if (made == nil) return {};
        return AudioConverter(std::make_shared<Impl>(Impl{made}));
    }
}

void AudioConverter::setDownmix(bool downmix) const { impl_->object.downmix = downmix; }

AVAudioConverterOutputStatus AudioConverter::convertToBuffer(const PCMBuffer& outputBuffer,
                                                             std::optional<Error>* outError,
                                                             const AVAudioConverterInputBlock& inputBlock) const {
    if (!outputBuffer) {
        if (outError != nullptr) *outError = raised_error();
        return AVAudioConverterOutputStatus_Error;
    }
    @autoreleasepool {
        // The framework calls the block on this thread before the call returns, so it may
        // hold the caller's function by pointer. The buffer it hands out stays referenced
        // by the caller's PCMBuffer until the next call of the block.
        const AVAudioConverterInputBlock* input = &inputBlock;
        ::AVAudioConverterInputBlock block =
            ^AVAudioBuffer*(AVAudioPacketCount packets, ::AVAudioConverterInputStatus* status) {
            AVAudioConverterInputStatus answer = AVAudioConverterInputStatus_NoDataNow;
            const PCMBuffer buffer = *input ? (*input)(packets, &answer) : PCMBuffer();
            *status = static_cast<::AVAudioConverterInputStatus>(answer);
            return buffer ? buffer.impl()->object : nil;
        };
        NSError* error = nil;
        ::AVAudioConverterOutputStatus status = ::AVAudioConverterOutputStatus_Error;
        @try {
            status = [impl_->object convertToBuffer:outputBuffer.impl()->object error:&error withInputFromBlock:block];
        } @catch (NSException*) {
            if (outError != nullptr) *outError = raised_error();
            return AVAudioConverterOutputStatus_Error;
        }
        if (error != nil && outError != nullptr)
            *outError = Error{mac_backend::utf8(error.domain), static_cast<long>(error.code)};
        return static_cast<AVAudioConverterOutputStatus>(status);
    }
}

}  // namespace mac
