#include "platform/sim/world/wav.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "tests/support/temp_world.h"

namespace {

void put16(std::string& out, unsigned value) {
    out += static_cast<char>(value & 0xff);
    out += static_cast<char>((value >> 8) & 0xff);
}

void put32(std::string& out, unsigned value) {
    put16(out, value & 0xffff);
    put16(out, value >> 16);
}

std::string chunk(const std::string& id, const std::string& body) {
    std::string out = id;
    put32(out, static_cast<unsigned>(body.size()));
    out += body;
    if (body.size() % 2) out += '\0';
    return out;
}

std::string format_body(unsigned tag, unsigned channels, unsigned rate, unsigned bits) {
    std::string body;
    put16(body, tag);
    put16(body, channels);
    put32(body, rate);
    put32(body, rate * channels * bits / 8);
    put16(body, channels * bits / 8);
    put16(body, bits);
    return body;
}

std::string riff(const std::string& chunks) {
    std::string out = "RIFF";
    put32(out, static_cast<unsigned>(4 + chunks.size()));
    return out + "WAVE" + chunks;
}

std::string samples_bytes(std::initializer_list<int> samples) {
    std::string out;
    for (int sample : samples) put16(out, static_cast<unsigned>(sample) & 0xffff);
    return out;
}

TEST(Wav, EncodedMonoDecodesToTheSameSamples) {
    const std::vector<std::int16_t> samples{0, 1, -1, 32767, -32768, 1234};
    const std::string bytes = world::encode_wav(samples.data(), samples.size(), 24000);
    ASSERT_EQ(bytes.size(), 44U + 2 * samples.size());
    const world::Wav wav = world::decode_wav(bytes);
    EXPECT_EQ(wav.sample_rate, 24000U);
    EXPECT_EQ(wav.channels, 1U);
    EXPECT_EQ(wav.samples, samples);
}

TEST(Wav, WriteThenReadThroughAFile) {
    test_support::TempWorld world;
    const auto path = std::filesystem::path(world.root()) / "sub" / "out.wav";
    const std::vector<std::int16_t> samples{5, -5, 300};
    world::write_wav(path, samples, 16000);
    const world::Wav wav = world::read_wav(path);
    EXPECT_EQ(wav.sample_rate, 16000U);
    EXPECT_EQ(wav.samples, samples);
    EXPECT_THROW(world::read_wav(path.parent_path() / "missing.wav"), std::runtime_error);
}

// `macsim played UID played.wav`, as a person types it: a bare name lands where we are.
TEST(Wav, WritesABareFileNameIntoTheWorkingDirectory) {
    test_support::TempWorld world;
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(world.root());
    const std::vector<std::int16_t> samples{7, -7};
    EXPECT_NO_THROW(world::write_wav("bare.wav", samples, 24000));
    std::filesystem::current_path(previous);
    EXPECT_EQ(world::read_wav(std::filesystem::path(world.root()) / "bare.wav").samples, samples);
}

TEST(Wav, StereoSkipsOddPaddedChunksAndMixesDown) {
    const std::string bytes = riff(chunk("fmt ", format_body(1, 2, 48000, 16)) + chunk("LIST", "abc") +
                                   chunk("data", samples_bytes({100, 300, -2, -4, 7, 8})));
    const world::Wav wav = world::decode_wav(bytes);
    EXPECT_EQ(wav.channels, 2U);
    EXPECT_EQ(wav.frames(), 3U);
    EXPECT_EQ(wav.mono(), (std::vector<std::int16_t>{200, -3, 7}));
}

TEST(Wav, ExtensibleFormatWithPcmSubformat) {
    std::string body = format_body(0xfffe, 1, 22050, 16);
    put16(body, 22);  // extension size
    put16(body, 16);  // valid bits
    put32(body, 4);   // channel mask
    put16(body, 1);   // sub-format: PCM, then the rest of its GUID
    body += std::string(14, '\x01');
    const world::Wav wav = world::decode_wav(riff(chunk("fmt ", body) + chunk("data", samples_bytes({9, -9}))));
    EXPECT_EQ(wav.sample_rate, 22050U);
    EXPECT_EQ(wav.samples, (std::vector<std::int16_t>{9, -9}));
}

TEST(Wav, DataChunkLongerThanTheFileKeepsTheWholeFramesPresent) {
    std::string data = "data";
    put32(data, 0xffffffffU);  // left open by a streaming writer
    data += samples_bytes({1, 2, 3, 4, 5});
    data += '\x07';  // half a sample
    const world::Wav stereo = world::decode_wav(riff(chunk("fmt ", format_body(1, 2, 8000, 16)) + data));
    EXPECT_EQ(stereo.samples, (std::vector<std::int16_t>{1, 2, 3, 4}));
}

TEST(Wav, RefusesWhatItCannotRead) {
    const std::string data = chunk("data", samples_bytes({1, 2}));
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"not RIFF", "RIFX" + riff(chunk("fmt ", format_body(1, 1, 8000, 16)) + data).substr(4)},
        {"8-bit", riff(chunk("fmt ", format_body(1, 1, 8000, 8)) + data)},
        {"float", riff(chunk("fmt ", format_body(3, 1, 8000, 32)) + data)},
        {"three channels", riff(chunk("fmt ", format_body(1, 3, 8000, 16)) + data)},
        {"zero rate", riff(chunk("fmt ", format_body(1, 1, 0, 16)) + data)},
        {"data before format", riff(data + chunk("fmt ", format_body(1, 1, 8000, 16)))},
        {"no data", riff(chunk("fmt ", format_body(1, 1, 8000, 16)))},
        {"short format", riff(chunk("fmt ", format_body(1, 1, 8000, 16).substr(0, 12)) + data)},
    };
    for (const auto& [name, bytes] : cases) EXPECT_THROW(world::decode_wav(bytes), std::runtime_error) << name;
}

}  // namespace
