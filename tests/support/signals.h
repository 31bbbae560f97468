// Test signals for audio paths, as 16-bit samples.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace test_support {

// Deterministic noise: every sample differs from its neighbours, so any sample lost,
// repeated or reordered shows.
inline std::vector<std::int16_t> noise(std::size_t count, std::uint32_t seed) {
    std::vector<std::int16_t> samples(count);
    for (auto& sample : samples) {
        seed = seed * 1664525U + 1013904223U;
        sample = static_cast<std::int16_t>(seed >> 16);
    }
    return samples;
}

// A sine of amplitude 8000 at 24 kHz, the rate the tool plays, going on from sample
// `phase`, so that consecutive pieces join smoothly.
inline std::vector<std::int16_t> tone(double hz, std::size_t count, std::size_t phase = 0) {
    std::vector<std::int16_t> samples(count);
    for (std::size_t i = 0; i < count; ++i)
        samples[i] = static_cast<std::int16_t>(std::lround(8000 * std::sin(2 * M_PI * hz * double(i + phase) / 24000)));
    return samples;
}

}  // namespace test_support
