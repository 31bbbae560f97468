// Test signals for audio paths.
#pragma once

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

}  // namespace test_support
