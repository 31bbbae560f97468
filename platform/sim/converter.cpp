// AVAudioFormat, AVAudioPCMBuffer and AVAudioConverter on Linux.
//
// The converter decodes any linear PCM the stand-in handles to float, takes the first
// channel to mono (or, with `downmix` set, averages the channels), resamples through libsoxr (HQ recipe, one thread,
// streaming, its state carried from call to call) and encodes the target format, rounding and clipping integers without
// dither. Resampling sees float in and float out only, so the output does not depend on how the input is cut into
// buffers.
#include <soxr.h>
#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "platform/api/AVFAudio.h"
#include "platform/sim/objc.h"
#include "platform/sim/pcm.h"

namespace {

using namespace mac;

AudioStreamBasicDescription common_description(AVAudioCommonFormat format, double rate, AVAudioChannelCount channels,
                                               bool interleaved) {
    AudioStreamBasicDescription d{};
    UInt32 width = 0;
    AudioFormatFlags flags = kAudioFormatFlagIsPacked;
    switch (format) {
        case AVAudioPCMFormatFloat32:
            width = 4;
            flags |= kAudioFormatFlagIsFloat;
            break;
        case AVAudioPCMFormatFloat64:
            width = 8;
            flags |= kAudioFormatFlagIsFloat;
            break;
        case AVAudioPCMFormatInt16:
            width = 2;
            flags |= kAudioFormatFlagIsSignedInteger;
            break;
        case AVAudioPCMFormatInt32:
            width = 4;
            flags |= kAudioFormatFlagIsSignedInteger;
            break;
        default:
            return d;
    }
    if (!interleaved) flags |= kAudioFormatFlagIsNonInterleaved;
    d.mSampleRate = rate;
    d.mFormatID = kAudioFormatLinearPCM;
    d.mFormatFlags = flags;
    d.mChannelsPerFrame = channels;
    d.mBytesPerFrame = interleaved ? width * channels : width;
    d.mFramesPerPacket = 1;
    d.mBytesPerPacket = d.mBytesPerFrame;
    d.mBitsPerChannel = 8 * width;
    return d;
}

bool same_description(const AudioStreamBasicDescription& a, const AudioStreamBasicDescription& b) {
    return a.mSampleRate == b.mSampleRate && a.mFormatID == b.mFormatID && a.mFormatFlags == b.mFormatFlags &&
           a.mBytesPerPacket == b.mBytesPerPacket && a.mFramesPerPacket == b.mFramesPerPacket &&
           a.mBytesPerFrame == b.mBytesPerFrame && a.mChannelsPerFrame == b.mChannelsPerFrame &&
           a.mBitsPerChannel == b.mBitsPerChannel;
}

// Status codes carried by the NSError of a failed conversion.
constexpr long kBufferMismatch = kAudio_ParamError;
constexpr long kResamplerFailed = kAudioHardwareUnspecifiedError;

class SimConverter final : public AudioConverter::Impl {
public:
    SimConverter(const AudioStreamBasicDescription& from, const AudioStreamBasicDescription& to,
                 const sim::PcmLayout& in, const sim::PcmLayout& out, soxr_t resampler)
        : from_(from), to_(to), in_(in), out_(out), resampler_(resampler) {}

    ~SimConverter() override {
        if (resampler_ != nullptr) soxr_delete(resampler_);
    }

    AVAudioConverterOutputStatus convert(const PCMBuffer& output, std::optional<Error>* error,
                                         const AVAudioConverterInputBlock& input) override {
        if (!output || !same_description(output.impl()->format.impl()->description, to_))
            return fail(error, kBufferMismatch);
        const AVAudioFrameCount capacity = output.impl()->capacity;
        AVAudioFrameCount written = 0;
        auto* data = static_cast<std::uint8_t*>(output.mutableAudioBufferList()->mBuffers[0].mData);
        auto drain = [&] {
            const std::size_t frames = std::min<std::size_t>(capacity - written, pending_.size() - pending_read_);
            for (std::size_t i = 0; i < frames; ++i) {
                std::uint8_t* frame = data + std::size_t(written + i) * out_.frame_bytes;
                for (UInt32 c = 0; c < out_.channels; ++c)
                    sim::pcm_write(out_, pending_[pending_read_ + i], frame + c * out_.width);
            }
            written += static_cast<AVAudioFrameCount>(frames);
            pending_read_ += frames;
            if (pending_read_ == pending_.size()) {
                pending_.clear();
                pending_read_ = 0;
            }
        };

        drain();
        while (written < capacity && !ended_) {
            const double wanted = double(capacity - written) * from_.mSampleRate / to_.mSampleRate;
            const auto packets = static_cast<AVAudioPacketCount>(std::clamp(std::ceil(wanted), 1.0, 1e9));
            AVAudioConverterInputStatus status = AVAudioConverterInputStatus_NoDataNow;
            const PCMBuffer buffer = input ? input(packets, &status) : PCMBuffer();
            if (status == AVAudioConverterInputStatus_HaveData) {
                if (!take(buffer)) {
                    (void)output.setFrameLength(written);
                    return fail(error, kBufferMismatch);
                }
            } else if (status == AVAudioConverterInputStatus_EndOfStream) {
                if (!flush()) {
                    (void)output.setFrameLength(written);
                    return fail(error, kResamplerFailed);
                }
                ended_ = true;
            } else {
                drain();
                (void)output.setFrameLength(written);
                return AVAudioConverterOutputStatus_InputRanDry;
            }
            if (failed_) {
                (void)output.setFrameLength(written);
                return fail(error, kResamplerFailed);
            }
            drain();
        }
        // `written` never exceeds the capacity.
        (void)output.setFrameLength(written);
        if (ended_ && pending_read_ == pending_.size()) return AVAudioConverterOutputStatus_EndOfStream;
        return AVAudioConverterOutputStatus_HaveData;
    }

    void set_downmix(bool downmix) override { downmix_ = downmix; }

    void reset() override {
        if (resampler_ != nullptr) soxr_clear(resampler_);
        pending_.clear();
        pending_read_ = 0;
        ended_ = false;
        failed_ = false;
    }

private:
    static AVAudioConverterOutputStatus fail(std::optional<Error>* error, long code) {
        if (error != nullptr) *error = Error{sim::kOSStatusErrorDomain, code};
        return AVAudioConverterOutputStatus_Error;
    }

    // Decodes one input buffer to mono float and resamples it into `pending_`; false
    // when the buffer is not one of the source format.
    bool take(const PCMBuffer& buffer) {
        if (!buffer || !same_description(buffer.impl()->format.impl()->description, from_)) return false;
        const AudioBufferList* list = buffer.audioBufferList();
        const AVAudioFrameCount frames = buffer.frameLength();
        if (list == nullptr || list->mNumberBuffers < 1) return false;
        if (frames == 0) return true;
        if (list->mBuffers[0].mData == nullptr ||
            list->mBuffers[0].mDataByteSize < std::uint64_t(frames) * in_.frame_bytes)
            return false;
        const auto* bytes = static_cast<const std::uint8_t*>(list->mBuffers[0].mData);
        decoded_.resize(frames);
        // Without `downmix` the converter maps channels: the first input channel becomes
        // the output and the others are dropped, as a Mac's default channel map does.
        const UInt32 mixed = downmix_ ? in_.channels : 1;
        for (AVAudioFrameCount i = 0; i < frames; ++i) {
            const std::uint8_t* frame = bytes + std::size_t(i) * in_.frame_bytes;
            double sum = 0;
            for (UInt32 c = 0; c < mixed; ++c) sum += sim::pcm_read(in_, frame + c * in_.width);
            decoded_[i] = static_cast<float>(sum / mixed);
        }
        if (resampler_ == nullptr) {
            pending_.insert(pending_.end(), decoded_.begin(), decoded_.end());
            return true;
        }
        std::size_t consumed = 0;
        for (;;) {
            std::size_t used = 0;
            std::size_t made = 0;
            if (soxr_process(resampler_, decoded_.data() + consumed, decoded_.size() - consumed, &used, scratch_,
                             kScratch, &made) != nullptr) {
                failed_ = true;
                return true;
            }
            pending_.insert(pending_.end(), scratch_, scratch_ + made);
            consumed += used;
            if (consumed == decoded_.size() && made < kScratch) return true;
        }
    }

    // Ends the input: whatever the resampler holds comes out.
    bool flush() {
        if (resampler_ == nullptr) return true;
        for (;;) {
            std::size_t made = 0;
            if (soxr_process(resampler_, nullptr, 0, nullptr, scratch_, kScratch, &made) != nullptr) return false;
            if (made == 0) return true;
            pending_.insert(pending_.end(), scratch_, scratch_ + made);
        }
    }

    static constexpr std::size_t kScratch = 4096;

    const AudioStreamBasicDescription from_;
    const AudioStreamBasicDescription to_;
    const sim::PcmLayout in_;
    const sim::PcmLayout out_;
    soxr_t resampler_;  // null when the rates are equal: samples pass through
    std::vector<float> decoded_;
    std::vector<float> pending_;  // converted frames that did not fit the caller's buffer yet
    std::size_t pending_read_ = 0;
    bool downmix_ = false;  // mix the input channels instead of taking the first
    bool ended_ = false;    // the input block said EndOfStream and the resampler was flushed
    bool failed_ = false;   // the resampler reported an error
    float scratch_[kScratch];
};

}  // namespace

namespace mac {

// ---- formats ------------------------------------------------------------------------------

AudioFormat AudioFormat::initWithStreamDescription(const AudioStreamBasicDescription& description) {
    if (!sim::pcm_layout(description)) return {};
    auto impl = std::make_shared<Impl>();
    impl->description = description;
    return AudioFormat(std::move(impl));
}

AudioFormat AudioFormat::initWithCommonFormat(AVAudioCommonFormat format, double sampleRate,
                                              AVAudioChannelCount channels, bool interleaved) {
    return initWithStreamDescription(common_description(format, sampleRate, channels, interleaved));
}

// ---- PCM buffers --------------------------------------------------------------------------

PCMBuffer PCMBuffer::initWithPCMFormat(const AudioFormat& format, AVAudioFrameCount frameCapacity) {
    if (!format) return {};
    const AudioStreamBasicDescription& description = format.impl()->description;
    // What AVAudioPCMBuffer refuses: a format that is not PCM (it raises), zero bytes per
    // frame, or more bytes than a UInt32 counts. A capacity of zero is a buffer.
    if (description.mFormatID != kAudioFormatLinearPCM || description.mBytesPerFrame == 0) return {};
    const std::uint64_t bytes = std::uint64_t(frameCapacity) * description.mBytesPerFrame;
    if (bytes > UINT32_MAX) return {};
    try {
        auto impl = std::make_shared<Impl>();
        impl->format = format;
        impl->capacity = frameCapacity;
        if (bytes != 0) impl->storage.reset(new std::uint8_t[bytes]());
        impl->list.mNumberBuffers = 1;
        impl->list.mBuffers[0].mNumberChannels = description.mChannelsPerFrame;
        impl->list.mBuffers[0].mDataByteSize = 0;
        impl->list.mBuffers[0].mData = impl->storage.get();
        return PCMBuffer(std::move(impl));
    } catch (const std::bad_alloc&) {
        return {};
    }
}

AVAudioFrameCount PCMBuffer::frameLength() const { return impl_->length; }

bool PCMBuffer::setFrameLength(AVAudioFrameCount length) const {
    if (length > impl_->capacity) return false;
    impl_->length = length;
    impl_->list.mBuffers[0].mDataByteSize = length * impl_->format.impl()->description.mBytesPerFrame;
    return true;
}

const AudioBufferList* PCMBuffer::audioBufferList() const { return &impl_->list; }

AudioBufferList* PCMBuffer::mutableAudioBufferList() const { return &impl_->list; }

// ---- the converter ------------------------------------------------------------------------

AudioConverter AudioConverter::initFromFormat(const AudioFormat& from, const AudioFormat& to) {
    if (!from || !to) return {};
    const AudioStreamBasicDescription source = from.impl()->description;
    const AudioStreamBasicDescription target = to.impl()->description;
    const auto in = sim::pcm_layout(source);
    const auto out = sim::pcm_layout(target);
    // Any channel count goes to mono (the first channel, or a mix with `downmix`); nothing
    // else is mapped or spread.
    if (!in || !out || out->channels != 1) return {};
    soxr_t resampler = nullptr;
    if (source.mSampleRate != target.mSampleRate) {
        soxr_error_t error = nullptr;
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
        resampler = soxr_create(source.mSampleRate, target.mSampleRate, 1, &error, &io, &quality, &runtime);
        if (error != nullptr || resampler == nullptr) {
            if (resampler != nullptr) soxr_delete(resampler);
            return {};
        }
    }
    return AudioConverter(std::make_shared<SimConverter>(source, target, *in, *out, resampler));
}

AVAudioConverterOutputStatus AudioConverter::convertToBuffer(const PCMBuffer& outputBuffer,
                                                             std::optional<Error>* outError,
                                                             const AVAudioConverterInputBlock& inputBlock) const {
    return impl_->convert(outputBuffer, outError, inputBlock);
}

void AudioConverter::setDownmix(bool downmix) const { impl_->set_downmix(downmix); }

}  // namespace mac
