// Driving `play` from the parent's side: a world with one BlackHole device, the frame
// and acknowledgement bytes, and test signals whose loss or change of pitch shows.
#pragma once

#include <gtest/gtest.h>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/api/CoreAudio.h"
#include "tests/support/child.h"
#include "tests/support/deadline.h"
#include "tests/support/events.h"
#include "tests/support/signals.h"
#include "tests/support/temp_world.h"
#include "tests/support/tone_fit.h"

namespace play_test {

using test_support::Clock;
namespace event = test_support::event;

inline const std::string kUid = "BlackHole2ch_UID";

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
using test_support::tone;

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
