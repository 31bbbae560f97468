// Driving `play` from the parent's side: a world with one BlackHole device, the frame
// and acknowledgement bytes, and test signals whose loss or change of pitch shows.
#pragma once

#include <gtest/gtest.h>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/api/CoreAudio.h"
#include "tests/support/child.h"
#include "tests/support/temp_world.h"
#include "tests/support/signals.h"

namespace play_test {

using Clock = std::chrono::steady_clock;

inline const std::string kUid = "BlackHole2ch_UID";
inline const std::string kReady = "{\"type\":\"ready\"}";

// Without the line feed, as Child::read_err_line returns lines.
inline std::string error_text(const std::string& code) { return "{\"type\":\"error\",\"code\":\"" + code + "\"}"; }
inline std::string error_line(const std::string& code) { return error_text(code) + "\n"; }

inline std::string le32(std::uint32_t value) {
    std::string out;
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(value >> shift));
    return out;
}

inline std::string audio_frame(std::uint32_t sequence, const std::vector<std::int16_t>& samples) {
    std::string out = le32(static_cast<std::uint32_t>(samples.size() * 2)) + le32(sequence);
    for (std::int16_t sample : samples) {
        out.push_back(static_cast<char>(sample & 0xFF));
        out.push_back(static_cast<char>((sample >> 8) & 0xFF));
    }
    return out;
}

inline std::string rate_frame(std::uint32_t rate) { return le32(0) + le32(rate); }

inline std::string ack(std::uint32_t sequence) { return "TVR1" + le32(sequence); }

using test_support::noise;

// A sine at 24 kHz that goes on from sample `phase`, so consecutive pieces join smoothly.
inline std::vector<std::int16_t> tone(double hz, std::size_t count, std::size_t phase) {
    std::vector<std::int16_t> samples(count);
    for (std::size_t i = 0; i < count; ++i)
        samples[i] = static_cast<std::int16_t>(std::lround(8000 * std::sin(2 * M_PI * hz * double(i + phase) / 24000)));
    return samples;
}

// The frequency of a steady tone at 24 kHz, from its rising zero crossings.
inline double frequency(const std::vector<std::int16_t>& samples) {
    std::size_t first = 0, last = 0, crossings = 0;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        if (samples[i - 1] < 0 && samples[i] >= 0) {
            if (crossings == 0) first = i;
            last = i;
            ++crossings;
        }
    }
    if (crossings < 2) return 0;
    return double(crossings - 1) * 24000.0 / double(last - first);
}

inline std::chrono::microseconds samples_duration(std::size_t samples) {
    return std::chrono::microseconds(samples * 1000000 / 24000);
}

// A world with one BlackHole device (UID kUid) and the tool started on it.
class Play : public testing::Test {
protected:
    void SetUp() override { world_.macsim({"device", "add", "BlackHole 2ch", kUid}); }

    std::unique_ptr<test_support::Child> start() {
        return world_.start_tool({"play", "--parent", test_support::parent_pid_text(), kUid});
    }

    test_support::TempWorld world_;
};

}  // namespace play_test
