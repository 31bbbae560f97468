// The stand-in's formats, PCM buffers and converter, driven the way the capture path
// drives them: one input buffer per call, handed over once, then "no data now".
#include <gtest/gtest.h>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/api/AVFAudio.h"
#include "platform/sim/objc.h"
#include "tests/support/stream_formats.h"
#include "tests/support/tone_fit.h"

namespace {

using namespace mac;

using test_support::encode;
using test_support::pcm;
using test_support::PcmLayout;
using test_support::with;

// Makes `seconds` of a sine in the given layout. The generator ignores the channel number, so a
// layout with several channels would carry the same signal in each of them.
std::vector<std::uint8_t> tone(const PcmLayout& layout, double hz, double amplitude, double seconds) {
    return encode(pcm(layout), std::size_t(layout.rate * seconds),
                  [&](std::size_t n, UInt32) { return amplitude * std::sin(2 * M_PI * hz * double(n) / layout.rate); });
}

// Samples are on a scale where full level is 1.0, whichever target format was used. After an error
// they hold what was collected before it.
struct Converted {
    std::vector<double> samples;
    bool errors = false;
};

// Converts `bytes` of `from` to mono at `rate` in `target`, handing the input over in
// chunks of `chunk` frames into an output buffer of `capacity` frames, then ends the
// stream. The converter mixes its channels down, as the capture path's does, unless
// `downmix` is false.
Converted convert(const AudioStreamBasicDescription& from, const std::vector<std::uint8_t>& bytes, std::size_t chunk,
                  AVAudioFrameCount capacity, double rate = 16000, AVAudioCommonFormat target = AVAudioPCMFormatInt16,
                  bool downmix = true) {
    Converted result;
    auto source = AudioFormat::initWithStreamDescription(from);
    auto destination = AudioFormat::initWithCommonFormat(target, rate, 1, true);
    EXPECT_TRUE(source && destination);
    // EXPECT_TRUE records the failure but does not leave the function, so this return keeps nil
    // handles from being used below.
    if (!source || !destination) return result;
    auto converter = AudioConverter::initFromFormat(source, destination);
    auto input = PCMBuffer::initWithPCMFormat(source, AVAudioFrameCount(chunk));
    auto output = PCMBuffer::initWithPCMFormat(destination, capacity);
    EXPECT_TRUE(converter && input && output);
    if (!converter || !input || !output) return result;
    converter.setDownmix(downmix);

    // Appends the frames now in `output` to the result, so it has to run after each successful
    // conversion, before the next one overwrites the buffer.
    auto collect = [&] {
        const auto* data = static_cast<const std::uint8_t*>(output.audioBufferList()->mBuffers[0].mData);
        // The byte size has to follow the frame count: 100 mono Int16 frames must report 200
        // bytes.
        EXPECT_EQ(output.audioBufferList()->mBuffers[0].mDataByteSize,
                  output.frameLength() * destination.impl()->description.mBytesPerFrame);
        for (AVAudioFrameCount i = 0; i < output.frameLength(); ++i) {
            if (target == AVAudioPCMFormatInt16) {
                std::int16_t sample;
                std::memcpy(&sample, data + 2 * i, 2);
                // Dividing by 32768 is exact in a double, so a test can multiply by 32768 and get
                // the original integer back.
                result.samples.push_back(sample / 32768.0);
            } else {
                float sample;
                std::memcpy(&sample, data + 4 * i, 4);
                result.samples.push_back(sample);
            }
        }
    };
    // Converts again and again until the status is `last`. A full output buffer gives HaveData,
    // which means more may be waiting, so the loop collects it and asks again with the same block.
    auto run = [&](const AVAudioConverterInputBlock& block, AVAudioConverterOutputStatus last) {
        for (;;) {
            std::optional<Error> error;
            const auto status = converter.convertToBuffer(output, &error, block);
            if (status == AVAudioConverterOutputStatus_Error || error) {
                result.errors = true;
                return;
            }
            // Collecting comes before the status check because the call that returns `last` can
            // carry frames too.
            collect();
            if (status == last) return;
        }
    };

    const std::size_t frame_bytes = from.mBytesPerFrame;
    // The last chunk may be short: 48000 frames in chunks of 4096 make 11 full chunks and one of
    // 2944.
    for (std::size_t offset = 0; offset < bytes.size(); offset += chunk * frame_bytes) {
        const std::size_t size = std::min(bytes.size() - offset, chunk * frame_bytes);
        // The copy fits because `input` was made with a capacity of `chunk` frames. The length is
        // set afterwards, so the converter sees just the frames copied for this chunk.
        std::memcpy(input.mutableAudioBufferList()->mBuffers[0].mData, bytes.data() + offset, size);
        EXPECT_TRUE(input.setFrameLength(AVAudioFrameCount(size / frame_bytes)));
        // Starts as false for each chunk, so the block offers the new contents of `input` once.
        bool handed = false;
        run(
            [&](AVAudioPacketCount, AVAudioConverterInputStatus* status) -> PCMBuffer {
                *status = handed ? AVAudioConverterInputStatus_NoDataNow : AVAudioConverterInputStatus_HaveData;
                // exchange returns the old flag and sets it, so the status above has to be chosen
                // first. The first call gives HaveData with the buffer, and later calls give
                // NoDataNow with a nil one.
                return std::exchange(handed, true) ? PCMBuffer() : input;
            },
            AVAudioConverterOutputStatus_InputRanDry);
    }
    // The resampler still holds frames after the last chunk. Without this final run the result
    // would be short, and the length checks below would fail.
    run(
        [](AVAudioPacketCount, AVAudioConverterInputStatus* status) -> PCMBuffer {
            *status = AVAudioConverterInputStatus_EndOfStream;
            return PCMBuffer();
        },
        AVAudioConverterOutputStatus_EndOfStream);
    return result;
}

// Drops `skip` samples at both ends, where the resampler's filter reaches past the edge of the
// signal and the level is not steady. 16000 samples with a skip of 800 leave 14400. Input too
// short to trim gives an empty vector instead of crossed iterators.
std::vector<double> middle(const std::vector<double>& samples, std::size_t skip) {
    if (samples.size() < 2 * skip) return {};
    return {samples.begin() + std::ptrdiff_t(skip), samples.end() - std::ptrdiff_t(skip)};
}

// ---- a 1 kHz tone in any source format comes out as that tone at 16 kHz --------------------

struct ToneCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    PcmLayout layout;
    double expected;  // amplitude at the output: 0.5, or half of that when one of two channels plays
};

class ToneTo16k : public ::testing::TestWithParam<ToneCase> {};

TEST_P(ToneTo16k, KeepsFrequencyLevelAndLength) {
    const PcmLayout& layout = GetParam().layout;
    // The first channel plays the tone, any other is silent: the mix-down averages.
    const auto bytes = encode(pcm(layout), std::size_t(layout.rate), [&](std::size_t n, UInt32 channel) {
        return channel == 0 ? 0.5 * std::sin(2 * M_PI * 1000 * double(n) / layout.rate) : 0.0;
    });
    // The output has room for the steepest upsampling in the list: a 4096-frame chunk at 8 kHz
    // becomes about 8192 frames at 16 kHz, which is below 8256.
    const Converted out = convert(pcm(layout), bytes, 4096, 8256);
    ASSERT_FALSE(out.errors);
    EXPECT_EQ(out.samples.size(), 16000u);  // one second in, one second out
    // 800 samples are 50 ms at 16 kHz, trimmed from both ends.
    const auto fit = test_support::fit_tones(middle(out.samples, 800), 16000, {1000});
    EXPECT_NEAR(fit.amplitudes[0], GetParam().expected, GetParam().expected * 0.01);
    // The residual is what the fitted tone does not explain, so noise or distortion fails here
    // even when the level is right.
    EXPECT_LT(fit.residual_rms, 1e-3);
}

// The rates cover whole-number steps down (48000 to 16000 is 3 to 1), a step up from 8000, and
// 44100, where the ratio to 16000 is 441 to 160.
INSTANTIATE_TEST_SUITE_P(
    Formats, ToneTo16k,
    ::testing::Values(ToneCase{"float32_48k", {48000, 4, 1, true}, 0.5}, ToneCase{"s16_44k1", {44100, 2}, 0.5},
                      ToneCase{"s16_8k", {8000, 2}, 0.5}, ToneCase{"float32_192k", {192000, 4, 1, true}, 0.5},
                      ToneCase{"s16_big_endian", {48000, 2, 1, false, true}, 0.5},
                      ToneCase{"s24_packed", {48000, 3}, 0.5},
                      ToneCase{"s24_big_endian_packed", {96000, 3, 1, false, true}, 0.5},
                      ToneCase{"s24_in_32_aligned_low", {48000, 4, 1, false, false, 24, false}, 0.5},
                      ToneCase{"float64_big_endian", {96000, 8, 1, true, true}, 0.5}, ToneCase{"s64", {48000, 8}, 0.5},
                      ToneCase{"stereo_s16_mixed_down", {48000, 2, 2}, 0.25}),
    [](const auto& info) { return std::string(info.param.name); });

// The target's Nyquist frequency is 8 kHz. Without filtering, the 9 kHz tone would fold back to
// 16000 - 9000 = 7000 Hz at nearly full level, so the test measures the total level rather than
// fitting a tone at one frequency.
TEST(Converter, ToneAboveTheTargetNyquistIsFilteredOut) {
    const PcmLayout layout{48000, 4, 1, true};
    const Converted out = convert(pcm(layout), tone(layout, 9000, 0.5, 1.0), 4096, 8256);
    ASSERT_FALSE(out.errors);
    // 60 dB below the tone's own RMS level.
    EXPECT_LT(test_support::rms(middle(out.samples, 800)), 0.5 / std::sqrt(2.0) * 1e-3);
}

TEST(Converter, OutputDoesNotDependOnHowTheInputIsCut) {
    for (const auto& [name, layout] :
         {std::pair{"float32_48k", PcmLayout{48000, 4, 1, true}}, std::pair{"s16_44k1", PcmLayout{44100, 2}}}) {
        // Half a second of two unrelated tones, so a frame lost, repeated or shifted at a chunk
        // border changes the samples after it.
        const auto bytes = encode(pcm(layout), std::size_t(layout.rate / 2), [&](std::size_t n, UInt32) {
            const double t = double(n) / layout.rate;
            return 0.4 * std::sin(2 * M_PI * 440 * t) + 0.3 * std::sin(2 * M_PI * 3170 * t);
        });
        const AudioStreamBasicDescription from = pcm(layout);
        // `chunk` counts frames, so passing the number of bytes is more than enough to put the
        // input in one chunk. About 8000 frames come out, which fit in 20000.
        const Converted whole = convert(from, bytes, bytes.size(), 20000);
        ASSERT_FALSE(whole.errors);
        struct Cut {
            std::size_t chunk;
            AVAudioFrameCount capacity;
        };
        // The cuts go to the extremes on both sides: one input frame at a time, where at 48 kHz it
        // takes about three to yield an output frame, and one output frame at a time, where most
        // of the output has to wait inside the converter.
        for (const Cut cut : {Cut{1, 8256}, Cut{7, 1}, Cut{480, 100}, Cut{4096, 8256}, Cut{10007, 7}}) {
            const Converted pieces = convert(from, bytes, cut.chunk, cut.capacity);
            ASSERT_FALSE(pieces.errors);
            // Exact equality is meant: the resampler's position and history must carry over
            // between calls without any rounding difference.
            EXPECT_EQ(pieces.samples, whole.samples)
                << name << " in chunks of " << cut.chunk << " into " << cut.capacity;
        }
    }
}

// With equal rates each output sample can be traced to one input sample, which leaves rounding and
// clipping to check.
TEST(Converter, SameRateRoundsAndClipsToInt16WithoutDither) {
    const PcmLayout layout{16000, 4, 1, true};
    struct Case {
        double in;
        std::int16_t out;
    };
    // Values are written in Int16 steps: 0.7 of a step rounds to 1 and 0.3 to 0. An input of 1.0
    // would be 32768, one above the Int16 maximum, so it clips to 32767, while -1.0 is exactly
    // -32768 and fits.
    const std::vector<Case> cases = {
        {0.0, 0},     {0.3 / 32768, 0}, {0.7 / 32768, 1}, {-0.7 / 32768, -1}, {1000.4 / 32768, 1000},
        {0.25, 8192}, {1.0, 32767},     {1.5, 32767},     {-1.0, -32768},     {-2.0, -32768}};
    const auto bytes = encode(pcm(layout), cases.size(), [&](std::size_t n, UInt32) { return cases[n].in; });
    // Ten inputs in chunks of 3 end with a chunk of one frame.
    const Converted out = convert(pcm(layout), bytes, 3, 4);
    ASSERT_FALSE(out.errors);
    // Stops the test on a wrong count, because the loop below indexes `out.samples` by the number
    // of cases.
    ASSERT_EQ(out.samples.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(std::lround(out.samples[i] * 32768), cases[i].out) << "input " << cases[i].in;
}

TEST(Converter, ConvertsToFloatAtOtherRates) {
    const PcmLayout layout{16000, 2};
    const Converted out =
        convert(pcm(layout), tone(layout, 1000, 0.5, 1.0), 4096, 8256, 48000, AVAudioPCMFormatFloat32);
    ASSERT_FALSE(out.errors);
    EXPECT_EQ(out.samples.size(), 48000u);
    // 2400 samples are the same 50 ms at 48 kHz that 800 are at 16 kHz.
    const auto fit = test_support::fit_tones(middle(out.samples, 2400), 48000, {1000});
    EXPECT_NEAR(fit.amplitudes[0], 0.5, 0.005);
}

// ---- statuses of convertToBuffer ----------------------------------------------------------

struct Pipeline {
    // Members are initialized in the order they are declared, so both formats have to stay above
    // the converter and the input buffer made from them.
    AudioFormat source = AudioFormat::initWithCommonFormat(AVAudioPCMFormatFloat32, 48000, 1, true);
    AudioFormat target = AudioFormat::initWithCommonFormat(AVAudioPCMFormatInt16, 16000, 1, true);
    AudioConverter converter = AudioConverter::initFromFormat(source, target);
    PCMBuffer input = PCMBuffer::initWithPCMFormat(source, 4800);
    // Counts block calls, and is shared by every block this object makes. A test sets it to 0
    // before using a new block; otherwise that block would skip `first` and answer `then` at once.
    int calls = 0;

    Pipeline() {
        auto* data = static_cast<float*>(input.mutableAudioBufferList()->mBuffers[0].mData);
        for (int n = 0; n < 4800; ++n) data[n] = float(0.5 * std::sin(2 * M_PI * 1000 * n / 48000.0));
        EXPECT_TRUE(input.setFrameLength(4800));
    }

    // A block that answers `first` on its first call and `then` afterwards.
    AVAudioConverterInputBlock block(AVAudioConverterInputStatus first, AVAudioConverterInputStatus then,
                                     PCMBuffer buffer) {
        // The block holds a pointer to this Pipeline, so it must not outlive it.
        return [this, first, then, buffer](AVAudioPacketCount, AVAudioConverterInputStatus* status) {
            *status = calls++ == 0 ? first : then;
            // A buffer is returned only together with HaveData; the other statuses come with a nil
            // one.
            return *status == AVAudioConverterInputStatus_HaveData ? buffer : PCMBuffer();
        };
    }
};

TEST(Converter, StatusesFollowTheInputBlockAndKeepWhatDoesNotFit) {
    Pipeline p;
    ASSERT_TRUE(p.converter);
    auto small = PCMBuffer::initWithPCMFormat(p.target, 1000);
    std::optional<Error> error;

    // Nothing handed over: the input ran dry with nothing out.
    EXPECT_EQ(p.converter.convertToBuffer(
                  small, &error,
                  p.block(AVAudioConverterInputStatus_NoDataNow, AVAudioConverterInputStatus_NoDataNow, PCMBuffer())),
              AVAudioConverterOutputStatus_InputRanDry);
    EXPECT_EQ(small.frameLength(), 0u);

    // 4800 frames at 48 kHz give about 1600 at 16 kHz: the first 1000 fill the buffer.
    p.calls = 0;
    EXPECT_EQ(p.converter.convertToBuffer(
                  small, &error,
                  p.block(AVAudioConverterInputStatus_HaveData, AVAudioConverterInputStatus_NoDataNow, p.input)),
              AVAudioConverterOutputStatus_HaveData);
    EXPECT_EQ(small.frameLength(), 1000u);
    // One call shows that the converter did not ask for more input once the output was full.
    EXPECT_EQ(p.calls, 1);
    // The rest comes out of what the converter kept; the block is asked only after that.
    p.calls = 0;
    // The block has no data to give here, so the frames that come out can only be those left from
    // the previous call.
    EXPECT_EQ(p.converter.convertToBuffer(
                  small, &error,
                  p.block(AVAudioConverterInputStatus_NoDataNow, AVAudioConverterInputStatus_NoDataNow, PCMBuffer())),
              AVAudioConverterOutputStatus_InputRanDry);
    // About 600 frames remain, less those the resampler holds back until it sees more input or the
    // end of the stream, hence the loose bounds.
    EXPECT_GT(small.frameLength(), 400u);
    EXPECT_LT(small.frameLength(), 1000u);
    EXPECT_EQ(p.calls, 1);

    // End of stream flushes what the resampler holds, once; then it stays ended.
    p.calls = 0;
    EXPECT_EQ(p.converter.convertToBuffer(small, &error,
                                          p.block(AVAudioConverterInputStatus_EndOfStream,
                                                  AVAudioConverterInputStatus_EndOfStream, PCMBuffer())),
              AVAudioConverterOutputStatus_EndOfStream);
    EXPECT_GT(small.frameLength(), 0u);
    EXPECT_EQ(p.converter.convertToBuffer(small, &error,
                                          p.block(AVAudioConverterInputStatus_EndOfStream,
                                                  AVAudioConverterInputStatus_EndOfStream, PCMBuffer())),
              AVAudioConverterOutputStatus_EndOfStream);
    // The length has to be set to 0 on this call, as the buffer still had frames in it from the
    // flush.
    EXPECT_EQ(small.frameLength(), 0u);
    EXPECT_FALSE(error);
}

TEST(Converter, InputThatDoesNotMatchTheSourceFormatIsAnError) {
    Pipeline p;
    ASSERT_TRUE(p.converter);
    auto output = PCMBuffer::initWithPCMFormat(p.target, 8256);
    // Same rate and channel count as the source, with Int16 in place of Float32, so the sample
    // type alone makes it wrong.
    auto other_format = AudioFormat::initWithCommonFormat(AVAudioPCMFormatInt16, 48000, 1, true);
    auto other = PCMBuffer::initWithPCMFormat(other_format, 16);
    // A length above zero makes sure the buffer is refused for its format and not for being empty.
    ASSERT_TRUE(other.setFrameLength(16));
    // The second case is a block that claims HaveData but returns a nil buffer.
    for (const PCMBuffer& wrong : {other, PCMBuffer()}) {
        p.calls = 0;
        // A new `error` for each pass, so one left by the previous pass cannot satisfy the check.
        std::optional<Error> error;
        EXPECT_EQ(p.converter.convertToBuffer(
                      output, &error,
                      p.block(AVAudioConverterInputStatus_HaveData, AVAudioConverterInputStatus_NoDataNow, wrong)),
                  AVAudioConverterOutputStatus_Error);
        EXPECT_TRUE(error.has_value());
    }
    // An output buffer of another format is refused too.
    std::optional<Error> error;
    // This buffer has the source's format. The block offers no data, so the input cannot be what
    // causes the error.
    auto wrong_output = PCMBuffer::initWithPCMFormat(p.source, 16);
    EXPECT_EQ(p.converter.convertToBuffer(
                  wrong_output, &error,
                  p.block(AVAudioConverterInputStatus_NoDataNow, AVAudioConverterInputStatus_NoDataNow, PCMBuffer())),
              AVAudioConverterOutputStatus_Error);
    EXPECT_TRUE(error.has_value());
}

TEST(Converter, ResetDropsTheCarriedState) {
    // Converts the whole input and ends the stream in one call. About 1600 frames fit easily in
    // 8256, so nothing stays behind for lack of room.
    auto run_once = [](Pipeline& p) {
        auto output = PCMBuffer::initWithPCMFormat(p.target, 8256);
        std::optional<Error> error;
        p.calls = 0;
        p.converter.convertToBuffer(
            output, &error,
            p.block(AVAudioConverterInputStatus_HaveData, AVAudioConverterInputStatus_EndOfStream, p.input));
        const auto* data = static_cast<const std::int16_t*>(output.audioBufferList()->mBuffers[0].mData);
        return std::vector<std::int16_t>(data, data + output.frameLength());
    };
    Pipeline fresh;
    const auto expected = run_once(fresh);
    // Without this, two empty results would compare equal and the test would prove nothing.
    ASSERT_FALSE(expected.empty());

    Pipeline used;
    // Room for 100 of about 1600 frames, so roughly 1500 stay in the converter.
    auto output = PCMBuffer::initWithPCMFormat(used.target, 100);  // leaves frames pending
    std::optional<Error> error;
    used.converter.convertToBuffer(
        output, &error,
        used.block(AVAudioConverterInputStatus_HaveData, AVAudioConverterInputStatus_NoDataNow, used.input));
    // Without the reset, the next run would start with the pending frames and with filter history
    // from the first input.
    used.converter.impl()->reset();
    EXPECT_EQ(run_once(used), expected);
}

// ---- formats and buffers ------------------------------------------------------------------

TEST(Converter, FormatsItCanAndCannotHandle) {
    struct Case {
        const char* name;
        AudioStreamBasicDescription description;
        bool usable;
    };
    const AudioStreamBasicDescription mono = pcm({48000, 4, 1, true});
    const std::vector<Case> cases = {
        {"float32 mono", mono, true},
        {"s8", pcm({8000, 1}), true},
        {"s16 stereo", pcm({44100, 2, 2}), true},
        {"not linear PCM", with(mono, [](auto& d) { d.mFormatID = mac::fourcc("aac "); }), false},
        {"nine bytes", with(mono, [](auto& d) { d.mBytesPerFrame = 9; }), false},
        {"zero bytes", with(mono, [](auto& d) { d.mBytesPerFrame = 0; }), false},
        {"half float", with(mono, [](auto& d) { d.mBytesPerFrame = 2; }), false},
        {"no channels", with(mono, [](auto& d) { d.mChannelsPerFrame = 0; }), false},
        {"no rate", with(mono, [](auto& d) { d.mSampleRate = 0; }), false},
        {"non-interleaved stereo",
         with(pcm({48000, 4, 2, true}),
              [](auto& d) {
                  // In a non-interleaved format the frame size describes one channel, so stereo
                  // Float32 has 4 bytes per frame instead of 8.
                  d.mFormatFlags |= kAudioFormatFlagIsNonInterleaved;
                  d.mBytesPerFrame = 4;
              }),
         false},
    };
    for (const Case& c : cases) {
        auto format = AudioFormat::initWithStreamDescription(c.description);
        EXPECT_EQ(static_cast<bool>(format), c.usable) << c.name;
        if (format) {
            const AudioStreamBasicDescription made = format.impl()->description;
            // Compares the whole description at once: a usable format must keep it unchanged,
            // including fields the converter may not need.
            EXPECT_EQ(std::memcmp(&made, &c.description, sizeof c.description), 0);
        }
    }

    EXPECT_FALSE(AudioFormat::initWithCommonFormat(AVAudioOtherFormat, 16000, 1, true));
    auto int16 = AudioFormat::initWithCommonFormat(AVAudioPCMFormatInt16, 16000, 1, true);
    ASSERT_TRUE(int16);
    EXPECT_EQ(int16.impl()->description.mBytesPerFrame, 2u);
    // The flags must match exactly, so an extra float, big-endian or non-interleaved flag would
    // fail as well.
    EXPECT_EQ(int16.impl()->description.mFormatFlags, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked);

    // Mono out from mono or interleaved stereo; never stereo out.
    auto stereo = AudioFormat::initWithStreamDescription(pcm({48000, 2, 2}));
    auto stereo_out = AudioFormat::initWithCommonFormat(AVAudioPCMFormatInt16, 16000, 2, true);
    EXPECT_TRUE(AudioConverter::initFromFormat(stereo, int16));
    EXPECT_FALSE(AudioConverter::initFromFormat(stereo, stereo_out));
}

// What AVAudioPCMBuffer makes and refuses: a buffer of no frames is a buffer, a nil
// format or a byte size beyond a UInt32 is nil, and a length beyond the capacity is
// refused (a Mac raises there; the seam answers false and changes nothing).
TEST(Converter, PcmBufferLengthSetsTheByteSize) {
    // Frames of 3 bytes keep frame counts and byte sizes from being mistaken for one another.
    auto format = AudioFormat::initWithStreamDescription(pcm({48000, 3}));
    auto empty = PCMBuffer::initWithPCMFormat(format, 0);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty.setFrameLength(0));
    EXPECT_FALSE(empty.setFrameLength(1));
    EXPECT_FALSE(PCMBuffer::initWithPCMFormat(AudioFormat(), 16));
    auto widest = AudioFormat::initWithStreamDescription(pcm({48000, 8}));
    // 0x20000000 frames of 8 bytes are one byte more than a UInt32 can hold; the size would wrap
    // to 0.
    EXPECT_FALSE(PCMBuffer::initWithPCMFormat(widest, 0x20000000));  // 2^32 bytes

    auto buffer = PCMBuffer::initWithPCMFormat(format, 4096);
    ASSERT_TRUE(buffer);
    // The pointer is taken once and read again after each length change, so the list has to be
    // updated in place.
    const AudioBufferList* list = buffer.audioBufferList();
    EXPECT_EQ(list->mNumberBuffers, 1u);
    EXPECT_EQ(list->mBuffers[0].mNumberChannels, 1u);
    EXPECT_NE(list->mBuffers[0].mData, nullptr);
    EXPECT_EQ(buffer.frameLength(), 0u);
    EXPECT_EQ(list->mBuffers[0].mDataByteSize, 0u);
    EXPECT_TRUE(buffer.setFrameLength(100));
    EXPECT_EQ(list->mBuffers[0].mDataByteSize, 300u);
    EXPECT_FALSE(buffer.setFrameLength(4097));
    // The refused length must leave both the frame count and the byte size as they were.
    EXPECT_EQ(buffer.frameLength(), 100u);
    EXPECT_EQ(list->mBuffers[0].mDataByteSize, 300u);
    EXPECT_TRUE(buffer.setFrameLength(4096));
    EXPECT_EQ(list->mBuffers[0].mDataByteSize, 4096u * 3);
}

// A converter as made maps channels, as AVAudioConverter's default does: the first input
// channel is the mono output and the others are dropped. Only with `downmix` set are
// they mixed.
TEST(Converter, MixesChannelsOnlyWhenAskedTo) {
    const PcmLayout stereo{48000, 2, 2};
    struct Case {
        const char* name;
        UInt32 playing;  // the channel that carries the tone; the other is silent
        bool downmix;
        double expected;
    };
    // The second channel tells the modes apart: mapping drops it and gives 0, while mixing gives
    // (0 + 0.5) / 2 = 0.25.
    for (const Case& c : {Case{"first channel, mapped", 0, false, 0.5}, Case{"second channel, mapped", 1, false, 0.0},
                          Case{"first channel, mixed", 0, true, 0.25}, Case{"second channel, mixed", 1, true, 0.25}}) {
        const auto bytes = encode(pcm(stereo), 48000, [&](std::size_t n, UInt32 channel) {
            return channel == c.playing ? 0.5 * std::sin(2 * M_PI * 1000 * double(n) / 48000) : 0.0;
        });
        const Converted out = convert(pcm(stereo), bytes, 4096, 8256, 16000, AVAudioPCMFormatInt16, c.downmix);
        ASSERT_FALSE(out.errors) << c.name;
        const auto fit = test_support::fit_tones(middle(out.samples, 800), 16000, {1000});
        // The tolerance is absolute because one expected level is 0, where a relative one would
        // leave no margin.
        EXPECT_NEAR(fit.amplitudes[0], c.expected, 0.005) << c.name;
    }
}

}  // namespace
