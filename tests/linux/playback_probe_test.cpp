/*
 * Plays a 440 Hz tone in three queued frames through PulsePlayback into a private PipeWire server
 * while parec records the sink's monitor, and prints when each frame is acknowledged beside the
 * played and written counts. It asserts nothing, so its result is the printed figures.
 */
#include <gtest/gtest.h>

#include <thread>

#include "src/linux/pulse_playback.h"
#include "tests/linux/support/audio_files.h"
#include "tests/linux/support/sound_server.h"
#include "tests/support/child.h"
#include "tests/support/deadline.h"

using namespace test_support;
using namespace tavrel_linux;

TEST(PlayProbe, Experiment) {
    SoundServer server(SoundServer::Kind::pipewire, 24000);
    AudioDir audio;
    const std::string rec = audio.path() + "/rec.raw";
    Child recorder({"/usr/bin/parec", "-d", "virtual_mic.monitor", "--format=s16le", "--rate=24000", "--channels=1",
                    "--raw", "--latency-msec=10", rec});
    // The recorder needs time to connect, or the start of the tone would be missing from its file.
    std::this_thread::sleep_for(300ms);
    PulsePlayback play("virtual_mic");
    const auto signal = tone(440, 1.0, 24000, 1);
    const auto start = Clock::now();
    play.enqueue(0, signal.data(), 12000);
    play.enqueue(1, signal.data() + 12000, 12000);
    play.enqueue(2, signal.data() + 24000, 24000);
    // The five-second limit ends the loop if acknowledgements stop coming.
    while (play.pending() > 0 && Clock::now() - start < 5s) {
        for (auto seq : play.finished())
            std::printf("ack %u at %.3f s, played %lu written %lu\n", seq,
                        std::chrono::duration<double>(Clock::now() - start).count(), play.played(), play.written());
        std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(300ms);
    recorder.signal(SIGINT);
    recorder.wait(2s);
}
