// The playback engine counts a stretched frame as played once its share of libsonic's
// output (its length over the rate) and PulsePlayback::kStretchSlack more have played.
// That holds only if libsonic never lets a frame's last sample out later than that.
#include <gtest/gtest.h>
#include <sonic.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "src/linux/pulse_playback.h"

using tavrel_linux::PulsePlayback;

namespace {

constexpr int kRate = PulsePlayback::kRate;

// Voiced sound whose pitch wanders between 80 and 280 Hz (so that libsonic finds
// periods of every length), ending in a loud click that marks its last samples.
std::vector<short> frame(std::size_t length) {
    std::vector<short> samples(length);
    double phase = 0;
    for (std::size_t i = 0; i < length; ++i) {
        phase += 2 * M_PI * (180 + 100 * std::sin(static_cast<double>(i) / 2000.0)) / kRate;
        samples[i] = static_cast<short>(6000 * (std::sin(phase) + 0.5 * std::sin(2 * phase)));
    }
    for (std::size_t i = length - 8; i < length; ++i) samples[i] = 30000;
    return samples;
}

}  // namespace

TEST(StretchSlackTest, NoFramesLastSampleComesOutLaterThanTheEngineCountsOn) {
    std::uint64_t worst = 0;
    for (double rate : {1.05, 1.1, 1.18, 1.25}) {
        for (std::size_t length = 2400; length < 60000; length = length * 3 / 2 + 997) {
            sonicStream stream = sonicCreateStream(kRate, 1);
            sonicSetSpeed(stream, static_cast<float>(rate));
            auto samples = frame(length);
            sonicWriteShortToStream(stream, samples.data(), static_cast<int>(samples.size()));
            // Silence after it, as the engine writes between frames.
            std::vector<short> silence(kRate, 0);
            sonicWriteShortToStream(stream, silence.data(), static_cast<int>(silence.size()));
            std::vector<short> out(2 * static_cast<std::size_t>(kRate) + length);
            std::size_t got = 0;
            for (int count; (count = sonicReadShortFromStream(stream, out.data() + got, 4096)) > 0;)
                got += static_cast<std::size_t>(count);
            sonicDestroyStream(stream);

            std::size_t last = 0;  // one past the frame's last audible output sample
            for (std::size_t i = 0; i < got; ++i)
                if (std::abs(out[i]) > 50) last = i + 1;
            const auto share = static_cast<std::uint64_t>(std::ceil(static_cast<double>(length) / rate));
            SCOPED_TRACE("rate " + std::to_string(rate) + ", " + std::to_string(length) + " samples");
            EXPECT_LE(last, share + PulsePlayback::kStretchSlack);
            if (last > share) worst = std::max<std::uint64_t>(worst, last - share);
        }
    }
    std::printf("[ figures ] libsonic let a frame's end out at most %llu samples after its share\n",
                static_cast<unsigned long long>(worst));
}
