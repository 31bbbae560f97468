/*
 * Generates sine samples and writes them as 16-bit PCM WAV files in a temporary directory tied to
 * an object's lifetime. Samples stay interleaved from generation to file, so the rate and channel
 * count given to both steps must agree.
 */
#include "tests/linux/support/audio_files.h"

#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace test_support {

std::vector<std::int16_t> tone(double frequency, double seconds, unsigned rate, unsigned channels, double amplitude) {
    // Rounded, not truncated, so that a product just under a whole number does not lose a frame:
    // 0.1 s at 24000 Hz gives 2400.
    const auto frames = static_cast<std::size_t>(std::llround(seconds * rate));
    std::vector<std::int16_t> samples;
    samples.reserve(frames * channels);
    for (std::size_t i = 0; i < frames; ++i) {
        // An amplitude of at most 1 keeps this within 16 bits.
        const auto value = static_cast<std::int16_t>(
            std::lround(amplitude * 32767.0 * std::sin(2 * M_PI * frequency * static_cast<double>(i) / rate)));
        for (unsigned c = 0; c < channels; ++c) samples.push_back(value);
    }
    return samples;
}

AudioDir::AudioDir() {
    char templ[] = "/tmp/meeting-audio-signals.XXXXXX";
    if (!mkdtemp(templ)) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

AudioDir::~AudioDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

namespace {

// Low byte first on every host, as WAV requires: 48000 becomes 80 BB 00 00.
void put32(std::ofstream& out, std::uint32_t value) {
    const char bytes[4] = {char(value), char(value >> 8), char(value >> 16), char(value >> 24)};
    out.write(bytes, 4);
}
void put16(std::ofstream& out, std::uint16_t value) {
    const char bytes[2] = {char(value), char(value >> 8)};
    out.write(bytes, 2);
}

}  // namespace

std::string AudioDir::wav(const std::string& name, const std::vector<std::int16_t>& samples, unsigned rate,
                          unsigned channels) {
    const std::string file = path_ + "/" + name;
    std::ofstream out(file, std::ios::binary);
    const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
    out.write("RIFF", 4);
    // Counts what follows this field, 36 header bytes plus the data: 2400 mono samples give 4836.
    put32(out, 36 + data_bytes);
    out.write("WAVEfmt ", 8);
    put32(out, 16);
    put16(out, 1);
    put16(out, static_cast<std::uint16_t>(channels));
    put32(out, rate);
    put32(out, rate * channels * 2);
    put16(out, static_cast<std::uint16_t>(channels * 2));
    put16(out, 16);
    out.write("data", 4);
    put32(out, data_bytes);
    for (std::int16_t sample : samples) put16(out, static_cast<std::uint16_t>(sample));
    if (!out) throw std::runtime_error("cannot write " + file);
    return file;
}

}  // namespace test_support
