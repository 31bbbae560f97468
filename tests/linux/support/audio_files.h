// Test signals as files a real player can play, in a directory removed with the object.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

// `seconds` of a sine of `frequency` Hz at `amplitude` (of full scale), s16, on every
// one of `channels` channels. Phase 0 at the first sample.
std::vector<std::int16_t> tone(double frequency, double seconds, unsigned rate, unsigned channels = 1,
                               double amplitude = 0.5);

class AudioDir {
public:
    AudioDir();
    ~AudioDir();
    AudioDir(const AudioDir&) = delete;
    AudioDir& operator=(const AudioDir&) = delete;

    const std::string& path() const { return path_; }
    // Writes `samples` (interleaved s16) as a WAV file `name` in the directory.
    std::string wav(const std::string& name, const std::vector<std::int16_t>& samples, unsigned rate,
                    unsigned channels);

private:
    std::string path_;
};

}  // namespace test_support
