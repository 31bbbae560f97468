#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "src/linux/catalogue.h"
#include "src/linux/pipewire_capture.h"
#include "tests/linux/support/audio_files.h"
#include "tests/linux/support/installed_app.h"
#include "tests/linux/support/sound_server.h"
#include "tests/support/deadline.h"

using namespace test_support;
using namespace tavrel_linux;

struct Recorder {
    std::vector<float> left = std::vector<float>(48000 * 20);
    std::atomic<std::size_t> frames{0};
    std::atomic<std::uint64_t> cycles{0};
    static void block(void* user, const float* samples, std::uint32_t count, std::uint32_t channels) noexcept {
        auto* self = static_cast<Recorder*>(user);
        std::size_t at = self->frames.load(std::memory_order_relaxed);
        for (std::uint32_t i = 0; i < count && at < self->left.size(); ++i) self->left[at++] = samples[i * channels];
        self->frames.store(at, std::memory_order_release);
        self->cycles.fetch_add(1);
    }
};

TEST(Probe, Experiment) {
    SoundServer server;
    AudioDir audio;
    InstalledApp zoom("/usr/bin/pw-cat", "/opt/zoom/zoom");
    ASSERT_TRUE(zoom.placed());
    Recorder recorder;
    PipeWireCapture capture(&Recorder::block, &recorder);
    std::printf("format %u %u\n", capture.format().rate, capture.format().channels);
    std::this_thread::sleep_for(300ms);
    std::printf("cycles while unlinked: %lu frames %zu quantum %u\n", recorder.cycles.load(), recorder.frames.load(),
                capture.quantum());
    const auto signal = tone(440, 1.0, 48000, 2);
    const auto file = audio.wav("a.wav", signal, 48000, 2);
    Child& app = zoom.launch({"--playback", file});
    Process record = process_record(app.pid());
    std::printf("meeting %d\n", meeting(record, "zoom"));
    capture.follow(record);
    wait_until([&] { return !capture.streams().empty(); }, 2s);
    std::printf("streams %zu\n", capture.streams().size());
    app.wait(5s);
    std::this_thread::sleep_for(300ms);
    std::printf("streams after %zu frames %zu\n", capture.streams().size(), recorder.frames.load());
    std::size_t first = 0;
    while (first < recorder.frames && recorder.left[first] == 0) ++first;
    std::size_t same = 0;
    while (same < signal.size() / 2 && first + same < recorder.frames &&
           std::lround(recorder.left[first + same] * 32768.0f) == signal[2 * same])
        ++same;
    std::printf("first %zu same %zu of %zu; first value %f vs %d\n", first, same, signal.size() / 2,
                recorder.left[first] * 32768, signal[2]);
}
