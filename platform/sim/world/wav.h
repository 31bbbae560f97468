// WAV files of 16-bit PCM, as the world uses them: sources that stand-in apps play,
// and the audio a queue played into a device, written out for listening.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace world {

struct Wav {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;         // 1 or 2
    std::vector<std::int16_t> samples;  // interleaved, channels per frame

    std::size_t frames() const { return channels == 0 ? 0 : samples.size() / channels; }
    // The frames mixed down to one channel (the mean of the channels).
    std::vector<std::int16_t> mono() const;
};

// Parses a RIFF/WAVE file of 16-bit integer PCM, mono or stereo (plain or extensible
// format chunk). A data chunk that claims more than the file holds (as streaming
// writers leave it) is taken up to the last whole frame present. Throws
// std::runtime_error("wav: ...") on anything else.
Wav decode_wav(std::string_view bytes);
Wav read_wav(const std::filesystem::path& file);

// A 16-bit mono PCM WAV file's bytes.
std::string encode_wav(const std::int16_t* samples, std::size_t count, std::uint32_t sample_rate);
// Writes such a file, replacing any old one atomically.
void write_wav(const std::filesystem::path& file, const std::vector<std::int16_t>& samples, std::uint32_t sample_rate);

}  // namespace world
