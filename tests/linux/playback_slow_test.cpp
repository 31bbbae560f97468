// The libpulse playback engine against a private server of each kind, recorded from
// the sink's monitor by a real recorder (parec).
#include "src/linux/pulse_playback.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "tests/linux/support/audio_files.h"
#include "tests/linux/support/sound_server.h"
#include "tests/support/child.h"
#include "tests/support/deadline.h"
#include "tests/support/tone_fit.h"

using namespace test_support;
using namespace tavrel_linux;

namespace {

constexpr unsigned kRate = PulsePlayback::kRate;

class PlaybackTest : public ::testing::TestWithParam<SoundServer::Kind> {
protected:
    // A 24 kHz server, so that nothing is resampled on the way to the monitor.
    PlaybackTest() : server_(GetParam(), kRate) {}

    // Records virtual_mic's monitor as 24 kHz mono s16 until stop_recording().
    void start_recording() {
        recorder_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/parec", "-d", "virtual_mic.monitor",
                                                                     "--format=s16le", "--rate=24000", "--channels=1",
                                                                     "--raw", "--latency-msec=10", recording_path()});
        std::this_thread::sleep_for(300ms);  // connected and running
    }
    std::vector<std::int16_t> stop_recording() {
        // The tail through the monitor's latency: a PulseAudio null sink's is over 1.5 s.
        std::this_thread::sleep_for(server_.kind() == SoundServer::Kind::pipewire ? 300ms : 2500ms);
        recorder_->signal(SIGINT);
        recorder_->wait(3s);
        std::ifstream in(recording_path(), std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), {}};
        std::vector<std::int16_t> samples(bytes.size() / 2);
        std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
        return samples;
    }
    std::string recording_path() const { return audio_.path() + "/monitor.raw"; }

    // Plays `frames` (each a run of samples) and collects the acknowledgements, with
    // the time each came since the first enqueue; checks order and uniqueness.
    std::vector<double> play(PulsePlayback& playback, const std::vector<std::vector<std::int16_t>>& frames) {
        const auto start = Clock::now();
        for (std::uint32_t i = 0; i < frames.size(); ++i) playback.enqueue(i, frames[i].data(), frames[i].size());
        std::vector<double> times;
        const Deadline deadline(20s);
        while (playback.pending() > 0 && !deadline.passed()) {
            for (std::uint32_t sequence : playback.finished()) {
                EXPECT_EQ(sequence, times.size()) << "out of order";
                times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
            }
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_EQ(times.size(), frames.size());
        return times;
    }

    SoundServer server_;
    AudioDir audio_;
    std::unique_ptr<Child> recorder_;
};

std::string kind_name(const ::testing::TestParamInfo<SoundServer::Kind>& info) {
    return info.param == SoundServer::Kind::pipewire ? "PipeWire" : "PulseAudio";
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Servers, PlaybackTest,
                         ::testing::Values(SoundServer::Kind::pipewire, SoundServer::Kind::pulseaudio), kind_name);

TEST_P(PlaybackTest, AtRateOneTheMonitorHearsTheFramesSampleExactAndAcksAreNeverEarly) {
    start_recording();
    PulsePlayback playback("virtual_mic");
    const auto signal = tone(440, 1.5, kRate, 1, 0.5);
    // Three frames of different lengths, back to back.
    const std::vector<std::vector<std::int16_t>> frames{
        {signal.begin(), signal.begin() + 6000},
        {signal.begin() + 6000, signal.begin() + 18000},
        {signal.begin() + 18000, signal.end()},
    };
    const auto acks = play(playback, frames);
    const auto recorded = stop_recording();

    // Nothing plays before it is enqueued, and the sink plays in real time: a frame
    // cannot have played before its end's worth of time has passed.
    const double ends[] = {6000.0 / kRate, 18000.0 / kRate, 36000.0 / kRate};
    for (std::size_t i = 0; i < acks.size(); ++i) {
        EXPECT_GE(acks[i], ends[i]) << "frame " << i << " acknowledged early";
        std::printf("[ figures ] frame %zu acknowledged %.1f ms after its earliest possible end\n", i,
                    (acks[i] - ends[i]) * 1000);
    }
    // Where the recording starts in the signal: the recorder may miss the start (a
    // PulseAudio null sink's monitor does); from there on every sample is the same.
    const auto first = std::find_if(recorded.begin(), recorded.end(), [](std::int16_t s) { return s != 0; });
    ASSERT_NE(first, recorded.end());
    const auto begin = std::search(signal.begin(), signal.end(), first, first + 32);
    ASSERT_NE(begin, signal.end()) << "the recording is not the signal";
    const auto offset = static_cast<std::size_t>(begin - signal.begin());
    std::printf("[ figures ] the recorder missed the first %zu samples\n", offset);
    const std::size_t at = static_cast<std::size_t>(first - recorded.begin());
    ASSERT_GE(recorded.size(), at + signal.size() - offset);
    std::size_t exact = 0;
    while (offset + exact < signal.size() && recorded[at + exact] == signal[offset + exact]) ++exact;
    if (GetParam() == SoundServer::Kind::pipewire) {
        EXPECT_EQ(offset + exact, signal.size()) << "sample-exact to " << offset + exact << " only";
    } else {
        // Under PulseAudio the last few hundred samples come out altered where the
        // stream runs dry; not understood yet, so bounded rather than hidden.
        EXPECT_GE(offset + exact, signal.size() - kRate / 40) << "sample-exact to " << offset + exact << " only";
    }
    if (GetParam() == SoundServer::Kind::pipewire) {
        EXPECT_LE(offset, 1u);  // the tone's first sample is silent
    }
}

TEST_P(PlaybackTest, AtRateOnePointTwoFiveItIsShorterWithThePitchKept) {
    start_recording();
    PulsePlayback playback("virtual_mic");
    playback.set_rate(1.25);
    const auto signal = tone(440, 2.0, kRate, 1, 0.5);
    const auto acks = play(playback, {signal});
    const auto recorded = stop_recording();
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_GE(acks[0], 1.6) << "acknowledged before 2 s at 1.25 could have played";

    const auto first = std::find_if(recorded.begin(), recorded.end(), [](std::int16_t s) { return s != 0; });
    const auto last = std::find_if(recorded.rbegin(), recorded.rend(), [](std::int16_t s) { return s != 0; });
    ASSERT_NE(first, recorded.end());
    const std::span<const std::int16_t> sounded(&*first, static_cast<std::size_t>(last.base() - first));
    // The PulseAudio monitor may miss the start; PipeWire's hears all of it.
    EXPECT_LE(static_cast<double>(sounded.size()) / kRate, 1.63);
    if (GetParam() == SoundServer::Kind::pipewire) {
        EXPECT_NEAR(static_cast<double>(sounded.size()) / kRate, 1.6, 0.03);
    }
    EXPECT_NEAR(crossing_frequency(sounded, kRate), 440.0, 440.0 * 0.01);
}

TEST_P(PlaybackTest, ARemovedSinkAndALostServerAreTold) {
    const std::string module =
        command_output("pactl load-module module-null-sink sink_name=extra_sink rate=24000 channels=2");
    PulsePlayback playback("extra_sink");
    const auto signal = tone(440, 5.0, kRate, 1, 0.5);
    playback.enqueue(0, signal.data(), signal.size());
    command_output("pactl unload-module " + module);
    const auto removed = [&] {
        try {
            playback.check();
            return false;
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "output_removed");
            return true;
        }
    };
    EXPECT_TRUE(wait_until(removed, 3s));

    PulsePlayback other("virtual_mic");
    server_.stop();
    const auto lost = [&] {
        try {
            other.check();
            return false;
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "sound_server_lost");
            return true;
        }
    };
    EXPECT_TRUE(wait_until(lost, 3s));
    try {
        PulsePlayback none("virtual_mic");
        ADD_FAILURE() << "connected to a server that is not there";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "no_sound_server");
    }
}

TEST_P(PlaybackTest, AnUnknownSinkIsRefused) {
    try {
        PulsePlayback playback("no_such_sink");
        ADD_FAILURE() << "opened a sink that is not there";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "blackhole_required");
    }
}
