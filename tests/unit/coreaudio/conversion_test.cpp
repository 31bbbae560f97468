/*
 * Follows captured audio from the I/O callback into a `CaptureRing`, through the converter and out
 * as 16-bit samples at 16 kHz. The tests play the I/O thread themselves by calling the callback
 * directly, then either run `drain_step` and read a pipe or run `convert_waiting` and read the
 * conversion's output buffer. Everything happens on one thread, so what is fed has to fit in the
 * ring before any of it is drained. A scripted converter takes the real one's place where the
 * handling of its answers is tested.
 */
#include "src/coreaudio/conversion.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/sim/objc.h"
#include "src/capture/drain.h"
#include "src/coreaudio/capture_io.h"
#include "src/system/processes.h"
#include "tests/support/errors.h"
#include "tests/support/pipes.h"
#include "tests/support/stream_formats.h"
#include "tests/support/tone_fit.h"

namespace tavrel_audio {
namespace {

using namespace tavrel_mac;
using system::process;

using namespace std::chrono_literals;
using namespace mac;
using test_support::encode;
using test_support::error_of;
using test_support::pcm;
using test_support::Pipe;

// Calls the callback with the arguments of a Core Audio I/O procedure: one mono input buffer, no
// time stamps, no output list, and the ring as client data. `size` is in bytes, not frames.
OSStatus push(CaptureRing& ring, std::uint8_t* data, UInt32 size) {
    AudioBufferList list{1, {{1, size, data}}};
    return input_callback(7, nullptr, &list, nullptr, nullptr, nullptr, &ring);
}

// Feeds `samples` into the ring as the I/O thread would: 10 ms blocks.
void feed(CaptureRing& ring, const AudioStreamBasicDescription& format, const std::vector<double>& samples) {
    // 480 frames at 48 kHz, 441 at 44.1 kHz. The last block is shorter when the samples do not
    // divide evenly.
    const std::size_t block = static_cast<std::size_t>(format.mSampleRate / 100);
    std::vector<std::uint8_t> buffer;
    for (std::size_t at = 0; at < samples.size(); at += block) {
        const std::size_t frames = std::min(block, samples.size() - at);
        // `n` starts again at 0 in each block, hence `at + n`. The buffer is replaced on the next
        // round, so the ring must have taken its bytes by the time `push` returns.
        buffer = encode(format, frames, [&](std::size_t n, UInt32) { return samples[at + n]; });
        ASSERT_EQ(push(ring, buffer.data(), static_cast<UInt32>(buffer.size())), noErr);
    }
    // Nothing drains while this runs, so the ring must hold the whole input: one second of 192 kHz
    // floats is 768,000 bytes. A failed assertion here leaves only `feed`; the calling test goes
    // on.
    ASSERT_FALSE(ring.overflow);
}

std::vector<std::int16_t> output_samples(const Conversion& conversion) {
    const PCMBuffer& out = conversion.output;
    std::vector<std::int16_t> samples(out.frameLength());
    // `frameLength` counts the valid frames, and one mono frame is 2 bytes. The guard keeps
    // `memcpy` from being given an empty vector's pointer, which may be null.
    if (!samples.empty()) std::memcpy(samples.data(), out.audioBufferList()->mBuffers[0].mData, samples.size() * 2);
    return samples;
}

struct Pass {
    // The ring must be told the frame size of the very format the conversion was built for, and
    // before the first push, since it receives plain bytes.
    explicit Pass(const AudioStreamBasicDescription& format) : conversion(format) {
        ring->reset(format.mBytesPerFrame);
    }
    std::unique_ptr<CaptureRing> ring = std::make_unique<CaptureRing>();
    Conversion conversion;
    // The test process stands in for the parent; nothing here ever changes.
    Lifetime lifetime{process(::getpid()), {}, false};
};

TEST(CaptureInputBlock, HandsTheBufferOverOnceThenHasNoDataNow) {
    Conversion conversion(pcm(48000, 4, true));
    bool handed_over = false;
    // The block works through these two pointers on later calls, so the conversion and the flag
    // must outlive it.
    const AVAudioConverterInputBlock block = capture_input_block(&conversion.input, &handed_over);
    // Starts at a value the block should not give, so a block that forgets to set the status fails
    // the check. The loop below does the same.
    AVAudioConverterInputStatus status = AVAudioConverterInputStatus_EndOfStream;
    // Comparing `impl()` shows that the very same buffer is handed over, not an equal one.
    EXPECT_EQ(block(4096, &status).impl(), conversion.input.impl());
    EXPECT_EQ(status, AVAudioConverterInputStatus_HaveData);
    EXPECT_TRUE(handed_over);
    for (int again = 0; again < 2; ++again) {
        status = AVAudioConverterInputStatus_EndOfStream;
        EXPECT_FALSE(block(4096, &status));
        // NoDataNow tells the converter that more may follow, whereas EndOfStream would end the
        // stream although the next step brings more input.
        EXPECT_EQ(status, AVAudioConverterInputStatus_NoDataNow);
    }
}

TEST(ConversionSetup, AFormatTheConverterCannotTakeIsConverterUnavailable) {
    // Two-byte floats pass the tap's acceptance rules but no converter takes them.
    EXPECT_EQ(error_of([] { Conversion conversion(pcm(16000, 2, true)); }), "converter_unavailable");
}

// At the target's own format the converter passes samples through unchanged, which
// shows exactly which frames each step took.
TEST(DrainStep, TakesAtMost4096FramesAStepInOrder) {
    const AudioStreamBasicDescription format = pcm(16000, 2, false);
    Pass s(format);
    std::vector<std::int16_t> ramp(10000);
    // Runs from -15000 to 14997, inside the 16-bit range and without a repeated value, so a lost,
    // doubled or swapped frame shows in the comparison.
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::int16_t>(i * 3 - 15000);
    ASSERT_EQ(push(*s.ring, reinterpret_cast<std::uint8_t*>(ramp.data()), 20000), noErr);

    // The same thread writes and then reads, so a step's output, up to 8192 bytes here, must fit
    // in the pipe or the write could block for good.
    Pipe out(1 << 20);
    std::size_t at = 0;
    // 10000 frames make two full steps of 4096 and a rest of 1808.
    for (std::size_t expected : {4096u, 4096u, 1808u}) {
        drain_step(*s.ring, s.conversion, s.lifetime, out.write_end());
        const std::string written = out.take();
        ASSERT_EQ(written.size(), 2 * expected);
        EXPECT_EQ(0, std::memcmp(written.data(), ramp.data() + at, written.size())) << "frames from " << at;
        at += expected;
    }
    // The position counts bytes: 10000 frames of 2 bytes.
    EXPECT_EQ(s.ring->read_position, 20000u);
}

TEST(DrainStep, WithLessThanAFrameSleepsAndWritesNothing) {
    Pass s(pcm(48000, 4, true));
    Pipe out(1 << 20);
    const auto before = std::chrono::steady_clock::now();
    drain_step(*s.ring, s.conversion, s.lifetime, out.write_end());
    // Only a lower bound is checked, because a busy machine may sleep for longer.
    EXPECT_GE(std::chrono::steady_clock::now() - before, 5ms);
    EXPECT_EQ(out.take(), "");
    EXPECT_EQ(s.conversion.output.frameLength(), 0u);
}

struct ToneCase {
    const char* name;
    double rate;
    UInt32 bytes;
    bool is_float;
    double tone_hz;
};

class ConversionTone : public testing::TestWithParam<ToneCase> {};

// One second of a tone at amplitude 0.5, captured in 10 ms blocks and drained step by
// step, comes out as 16 kHz samples: a tone the target rate can carry keeps its
// frequency and level, one above 8 kHz is filtered out.
TEST_P(ConversionTone, ComesOutAt16kHz) {
    const ToneCase& c = GetParam();
    const AudioStreamBasicDescription format = pcm(c.rate, c.bytes, c.is_float);
    Pass s(format);
    std::vector<double> tone(static_cast<std::size_t>(c.rate));
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5 * std::sin(2 * M_PI * c.tone_hz * double(i) / c.rate);
    feed(*s.ring, format, tone);

    std::vector<double> out;
    // Each step leaves its result in the same output buffer, so the samples are copied out before
    // the next call. The loop ends when a call reports that nothing was converted.
    while (convert_waiting(*s.ring, s.conversion))
        for (std::int16_t sample : output_samples(s.conversion)) out.push_back(sample);
    EXPECT_EQ(s.ring->read_position, s.ring->write_position);
    // The resampler holds back a few milliseconds and never makes more than it was given.
    ASSERT_LE(out.size(), 16000u);
    ASSERT_GE(out.size(), 14500u);

    // Drops the first 1000 samples, 62.5 ms, so that the filter's start does not count. The length
    // check above guarantees that there are that many.
    const std::vector<double> settled(out.begin() + 1000, out.end());
    // 8 kHz is half the target rate. Without filtering, the 12 kHz tone would fold down to 16 - 12
    // = 4 kHz.
    if (c.tone_hz >= 8000) {
        EXPECT_LT(test_support::rms(settled), 3.0) << "an alias of the tone got through";
        return;
    }
    const test_support::ToneFit fit = test_support::fit_tones(settled, 16000, {c.tone_hz});
    // Amplitude 0.5 of full scale is 0.5 * 32768 = 16384; the level may be off by about 164 and
    // the remainder may reach about 82.
    EXPECT_NEAR(fit.amplitudes[0], 16384, 16384 * 0.01);
    EXPECT_LT(fit.residual_rms, 16384 * 0.005);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, ConversionTone,
    testing::Values(ToneCase{"Float48k", 48000, 4, true, 1000}, ToneCase{"Int16At44k1", 44100, 2, false, 1000},
                    ToneCase{"Int16At8k", 8000, 2, false, 1000}, ToneCase{"Float192k", 192000, 4, true, 1000},
                    ToneCase{"Double96k", 96000, 8, true, 1000}, ToneCase{"Int32At32k", 32000, 4, false, 1000},
                    ToneCase{"AboveTheTargetBand", 48000, 4, true, 12000}),
    [](const testing::TestParamInfo<ToneCase>& info) { return std::string(info.param.name); });

// A converter that answers as told, to show how the drain step takes each answer.
class ScriptedConverter final : public AudioConverter::Impl {
public:
    ScriptedConverter(AVAudioConverterOutputStatus status, bool with_error, AVAudioFrameCount frames)
        : status_(status), with_error_(with_error), frames_(frames) {}

    AVAudioConverterOutputStatus convert(const PCMBuffer& output, std::optional<Error>* error,
                                         const AVAudioConverterInputBlock& input) override {
        // Starting at HaveData makes sure the block is asked at least once. The loop then ends
        // only because the block stops offering data after its single handover.
        AVAudioConverterInputStatus status = AVAudioConverterInputStatus_HaveData;
        while (status == AVAudioConverterInputStatus_HaveData) input(1, &status);
        // Only the length is set, not the samples, which is enough because the test looks only at
        // how many bytes were written.
        EXPECT_TRUE(output.setFrameLength(frames_));
        // Error and status are set independently, so an error can come with a status that looks
        // like success.
        if (with_error_) *error = Error{sim::kOSStatusErrorDomain, -50};
        return status_;
    }
    void set_downmix(bool) override {}
    void reset() override {}

private:
    AVAudioConverterOutputStatus status_;
    bool with_error_;
    AVAudioFrameCount frames_;
};

struct Answer {
    const char* name;
    AVAudioConverterOutputStatus status;
    bool with_error;
    AVAudioFrameCount frames;
    const char* failure;  // none: accepted, and 2 bytes per frame are written
};

class DrainStepAnswer : public testing::TestWithParam<Answer> {};

TEST_P(DrainStepAnswer, FailsOnlyOnAnErrorAndWritesWhatCameOut) {
    const Answer& c = GetParam();
    const AudioStreamBasicDescription format = pcm(48000, 4, true);
    Pass s(format);
    // Replaced before the drain step runs; the conversion's own buffers stay in use.
    s.conversion.converter = AudioConverter(std::make_shared<ScriptedConverter>(c.status, c.with_error, c.frames));
    // One 10 ms block. With an empty ring the step would only sleep and never ask the converter.
    feed(*s.ring, format, std::vector<double>(480, 0.25));
    Pipe out(1 << 20);
    EXPECT_EQ(error_of([&] { drain_step(*s.ring, s.conversion, s.lifetime, out.write_end()); }),
              c.failure != nullptr ? c.failure : "");
    // After a failure nothing may reach the pipe, even though ErrorObject leaves 100 frames in the
    // output. Otherwise the converter's own count decides: 37 frames give 74 bytes, whatever the
    // input was.
    EXPECT_EQ(out.take().size(), c.failure != nullptr ? 0u : 2u * c.frames);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, DrainStepAnswer,
    testing::Values(Answer{"ErrorStatus", AVAudioConverterOutputStatus_Error, false, 0, "conversion_failed"},
                    Answer{"ErrorObject", AVAudioConverterOutputStatus_HaveData, true, 100, "conversion_failed"},
                    Answer{"HaveData", AVAudioConverterOutputStatus_HaveData, false, 160, nullptr},
                    Answer{"InputRanDry", AVAudioConverterOutputStatus_InputRanDry, false, 37, nullptr},
                    Answer{"EndOfStream", AVAudioConverterOutputStatus_EndOfStream, false, 5, nullptr},
                    Answer{"NothingCameOut", AVAudioConverterOutputStatus_InputRanDry, false, 0, nullptr}),
    [](const testing::TestParamInfo<Answer>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrel_audio
