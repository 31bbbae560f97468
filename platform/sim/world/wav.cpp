#include "platform/sim/world/wav.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "platform/sim/world/world.h"

namespace world {

namespace {

std::runtime_error failure(const std::string& what) { return std::runtime_error("wav: " + what); }

std::uint16_t u16(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

std::uint32_t u32(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint32_t>(u16(bytes, at)) | (static_cast<std::uint32_t>(u16(bytes, at + 2)) << 16);
}

void put16(std::string& out, std::uint16_t value) {
    out += static_cast<char>(value & 0xff);
    out += static_cast<char>(value >> 8);
}

void put32(std::string& out, std::uint32_t value) {
    put16(out, static_cast<std::uint16_t>(value & 0xffff));
    put16(out, static_cast<std::uint16_t>(value >> 16));
}

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatExtensible = 0xfffe;

}  // namespace

std::vector<std::int16_t> Wav::mono() const {
    if (channels <= 1) return samples;
    std::vector<std::int16_t> out(frames());
    for (std::size_t frame = 0; frame < out.size(); ++frame) {
        long sum = 0;
        for (std::uint16_t channel = 0; channel < channels; ++channel) sum += samples[frame * channels + channel];
        out[frame] = static_cast<std::int16_t>(sum / channels);
    }
    return out;
}

Wav decode_wav(std::string_view bytes) {
    if (bytes.size() < 12 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE")
        throw failure("not a RIFF/WAVE file");
    Wav wav;
    bool have_format = false;
    std::size_t at = 12;
    while (at + 8 <= bytes.size()) {
        const std::string_view id = bytes.substr(at, 4);
        const std::uint32_t size = u32(bytes, at + 4);
        const std::size_t body = at + 8;
        const std::size_t present = bytes.size() - body;
        if (id == "fmt ") {
            if (size < 16 || size > present) throw failure("short format chunk");
            std::uint16_t tag = u16(bytes, body);
            if (tag == kFormatExtensible) {
                // The sub-format GUID starts with the plain format tag.
                if (size < 40) throw failure("short extensible format chunk");
                tag = u16(bytes, body + 24);
            }
            if (tag != kFormatPcm) throw failure("not integer PCM");
            wav.channels = u16(bytes, body + 2);
            wav.sample_rate = u32(bytes, body + 4);
            const std::uint16_t block_align = u16(bytes, body + 12);
            const std::uint16_t bits = u16(bytes, body + 14);
            if (bits != 16) throw failure("not 16-bit");
            if (wav.channels != 1 && wav.channels != 2) throw failure("not mono or stereo");
            if (block_align != 2 * wav.channels) throw failure("unexpected block alignment");
            if (wav.sample_rate == 0) throw failure("no sample rate");
            have_format = true;
        } else if (id == "data") {
            if (!have_format) throw failure("data before format");
            const std::size_t frame_bytes = 2U * wav.channels;
            const std::size_t length = std::min<std::size_t>(size, present) / frame_bytes * frame_bytes;
            wav.samples.resize(length / 2);
            for (std::size_t i = 0; i < wav.samples.size(); ++i)
                wav.samples[i] = static_cast<std::int16_t>(u16(bytes, body + 2 * i));
            return wav;
        }
        if (size > present) break;
        at = body + size + (size & 1U);  // chunks are padded to even lengths
    }
    throw failure(have_format ? "no data chunk" : "no format chunk");
}

Wav read_wav(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw failure("cannot read " + file.string());
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return decode_wav(bytes.str());
}

std::string encode_wav(const std::int16_t* samples, std::size_t count, std::uint32_t sample_rate) {
    if (count > (std::numeric_limits<std::uint32_t>::max() - 36) / 2) throw failure("too long for a WAV file");
    const auto data_bytes = static_cast<std::uint32_t>(count * 2);
    std::string out;
    out.reserve(44 + data_bytes);
    out += "RIFF";
    put32(out, 36 + data_bytes);
    out += "WAVEfmt ";
    put32(out, 16);
    put16(out, kFormatPcm);
    put16(out, 1);  // mono
    put32(out, sample_rate);
    put32(out, sample_rate * 2);  // bytes per second
    put16(out, 2);                // block alignment
    put16(out, 16);               // bits per sample
    out += "data";
    put32(out, data_bytes);
    for (std::size_t i = 0; i < count; ++i) put16(out, static_cast<std::uint16_t>(samples[i]));
    return out;
}

void write_wav(const std::filesystem::path& file, const std::vector<std::int16_t>& samples, std::uint32_t sample_rate) {
    write_file(file, encode_wav(samples.data(), samples.size(), sample_rate));
}

}  // namespace world
