// The Linux capture converter (libsoxr): what PipeWire delivers, to 16 kHz mono s16.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <span>
#include <stdexcept>
#include <vector>

#include "src/system/capture.h"
#include "tests/support/tone_fit.h"

using namespace tavrel_audio::system;

namespace {

// The one layout these tests expect to be accepted: two channels of 4-byte floats make the 8 bytes
// of a frame. The refused formats below are made by altering it.
StreamFormat float_stereo(double rate) {
    StreamFormat format;
    format.rate = rate;
    format.channels = 2;
    format.bytes_per_frame = 8;
    format.bits_per_channel = 32;
    format.is_float = true;
    format.packed = true;
    return format;
}

// Interleaved stereo float: `left` on the left channel and `right` on the right.
std::vector<float> stereo(double rate, double seconds, double left, double right) {
    // The samples alternate left and right, so the vector holds twice as many values as there are
    // frames.
    std::vector<float> samples;
    for (std::size_t i = 0; i < static_cast<std::size_t>(rate * seconds); ++i) {
        samples.push_back(static_cast<float>(0.5 * std::sin(2 * M_PI * left * static_cast<double>(i) / rate)));
        samples.push_back(static_cast<float>(0.5 * std::sin(2 * M_PI * right * static_cast<double>(i) / rate)));
    }
    return samples;
}

// Everything the converter gives for `input`, handed over in pieces of `piece` frames.
std::vector<std::int16_t> convert(const StreamFormat& format, const std::vector<float>& input, std::uint32_t piece) {
    const auto resampler = make_resampler(format);
    std::vector<std::int16_t> out;
    const std::size_t frames = input.size() / format.channels;
    for (std::size_t at = 0; at < frames; at += piece) {
        // The last piece may be short: 48,000 frames in pieces of 333 make 144 full pieces and one
        // of 48.
        const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(piece, frames - at));
        std::memcpy(resampler->input_data(), input.data() + at * format.channels, count * format.bytes_per_frame);
        resampler->convert(count);
        // The output is copied out after each call, before the next piece goes through the same
        // converter. Nothing is flushed at the end, so what the filter still holds does not
        // appear.
        out.insert(out.end(), resampler->converted(), resampler->converted() + resampler->converted_frames());
    }
    return out;
}

// Dividing by 32768 puts the samples on the same scale as the float input, so fitted amplitudes
// compare directly with the 0.5 that went in.
std::vector<double> scaled(std::span<const std::int16_t> samples) {
    std::vector<double> out;
    for (const std::int16_t sample : samples) out.push_back(sample / 32768.0);
    return out;
}

}  // namespace

TEST(LinuxResampler, MixesTheChannelsAndResamplesToSixteenKilohertzWhateverTheCuts) {
    const std::vector<float> input = stereo(48000, 1.0, 440, 1000);
    const std::vector<std::int16_t> whole = convert(float_stereo(48000), input, kConverterInputFrames);
    // The filter holds back its delay (about 21 ms here) of a stream that never ends.
    EXPECT_NEAR(static_cast<double>(whole.size()), 16000.0, 400.0);
    // The half second from 0.25 s to 0.75 s keeps clear of the filter's start and of the missing
    // tail. It holds 220 whole periods of 440 Hz and 500 of 1000 Hz.
    const std::vector<double> middle = scaled(std::span(whole).subspan(4000, 8000));
    const test_support::ToneFit fit = test_support::fit_tones(middle, 16000, {440, 1000});
    // Each channel's tone at half its level: the two are averaged.
    EXPECT_NEAR(fit.amplitudes[0], 0.25, 0.005);
    // The input level is 0.5 on one channel and nothing of this tone on the other, so the average
    // is 0.25. Taking a single channel would lose one tone entirely.
    EXPECT_NEAR(fit.amplitudes[1], 0.25, 0.005);
    EXPECT_LT(fit.residual_rms, 0.002);
    // The filter's state must carry over from call to call, so the output has to be identical to
    // the last sample even when frames arrive one at a time.
    for (const std::uint32_t piece : {1u, 333u, 1000u})
        EXPECT_EQ(convert(float_stereo(48000), input, piece), whole) << "cut into " << piece << "-frame pieces";
}

TEST(LinuxResampler, SixteenKilohertzPassesThroughAndOtherLayoutsAreRefused) {
    const std::vector<float> input = stereo(16000, 0.1, 440, 440);
    const std::vector<std::int16_t> out = convert(float_stereo(16000), input, 512);
    ASSERT_EQ(out.size(), input.size() / 2);
    // With equal rates there is no filter delay, so output and input line up frame by frame. Both
    // channels carry the same tone, so their average is the left sample, and a peak of 0.5 stays
    // well inside the 16-bit range.
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], std::lround(input[2 * i] * 32768.0)) << i;

    StreamFormat big_endian = float_stereo(48000);
    big_endian.big_endian = true;
    StreamFormat planar = float_stereo(48000);
    planar.non_interleaved = true;
    StreamFormat twenty_four = float_stereo(48000);
    twenty_four.is_float = false;
    twenty_four.is_signed_integer = true;
    twenty_four.bits_per_channel = 24;
    // Two channels of 3 bytes make 6, so the description is consistent in itself and the refusal
    // is about the sample type.
    twenty_four.bytes_per_frame = 6;
    for (const StreamFormat& format : {big_endian, planar, twenty_four}) {
        try {
            make_resampler(format);
            ADD_FAILURE() << "a converter was made";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "converter_unavailable");
        }
    }
}
