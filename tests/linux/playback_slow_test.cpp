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
#include <span>
#include <string>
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

    // Records virtual_mic's monitor as 24 kHz mono s16 until stop_recording(). At a
    // recorder latency of 10 ms PipeWire's graph runs 128-sample cycles, and on a busy
    // two-core machine the recorder then misses whole cycles of the monitor (the signal
    // skips, zeros stand in): the recorder would be measured, not the player.
    void start_recording() {
        recorder_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/parec", "-d", "virtual_mic.monitor",
                                                                     "--format=s16le", "--rate=24000", "--channels=1",
                                                                     "--raw", "--latency-msec=100", recording_path()});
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

    // Plays `frames` (each a run of samples) as frames `first`, `first` + 1 ... and
    // collects the acknowledgements, with the time each came since the first enqueue;
    // checks order and uniqueness. Calls finished() every 5 ms, as the play loop does.
    std::vector<double> play(PulsePlayback& playback, const std::vector<std::vector<std::int16_t>>& frames,
                             std::uint32_t first = 0) {
        const auto start = Clock::now();
        for (std::uint32_t i = 0; i < frames.size(); ++i)
            playback.enqueue(first + i, frames[i].data(), frames[i].size());
        std::vector<double> times;
        const Deadline deadline(20s);
        while (playback.pending() > 0 && !deadline.passed()) {
            for (std::uint32_t sequence : playback.finished()) {
                EXPECT_EQ(sequence, first + times.size()) << "out of order";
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

// Noise at a third of full scale that never rests on zero, so that silence in a
// recording is never part of it, and every stretch of it is found at one place only.
std::vector<std::int16_t> noise(std::size_t count) {
    std::vector<std::int16_t> samples(count);
    std::uint32_t state = 12345;
    for (auto& sample : samples) {
        state = state * 1664525u + 1013904223u;
        const auto value = static_cast<std::int16_t>((static_cast<std::int32_t>(state >> 16) - 32768) / 3);
        sample = value == 0 ? std::int16_t{1} : value;
    }
    return samples;
}

// The stretches of a recording between its silences.
std::vector<std::span<const std::int16_t>> sounding_runs(std::span<const std::int16_t> recorded) {
    std::vector<std::span<const std::int16_t>> runs;
    for (auto at = recorded.begin(); at != recorded.end();) {
        const auto begin = std::find_if(at, recorded.end(), [](std::int16_t s) { return s != 0; });
        const auto end = std::find(begin, recorded.end(), std::int16_t{0});
        if (begin != end) runs.emplace_back(&*begin, static_cast<std::size_t>(end - begin));
        at = end;
    }
    return runs;
}

// The lengths of the runs of zeros of at least `shortest` samples.
std::vector<std::size_t> silent_runs(std::span<const std::int16_t> samples, std::size_t shortest) {
    std::vector<std::size_t> lengths;
    for (auto at = samples.begin(); at != samples.end();) {
        const auto begin = std::find(at, samples.end(), std::int16_t{0});
        const auto end = std::find_if(begin, samples.end(), [](std::int16_t s) { return s != 0; });
        if (static_cast<std::size_t>(end - begin) >= shortest) lengths.push_back(static_cast<std::size_t>(end - begin));
        at = end;
    }
    return lengths;
}

// Where a stretch of noise() starts in the signal (its first samples occur once only).
std::ptrdiff_t signal_offset(std::span<const std::int16_t> run, std::span<const std::int16_t> signal) {
    const auto at =
        std::search(signal.begin(), signal.end(), run.begin(), run.begin() + std::min<std::size_t>(16, run.size()));
    return at == signal.end() ? -1 : at - signal.begin();
}

// The runs of a recording of `signal`, with every silence the server put inside a run
// taken out: a run that goes on in the signal exactly where the one before it ended,
// after a gap of at most `glitch` samples, is that run interrupted. A graph cycle whose
// client came late (the machine was busy) plays silence and the stream goes on where it
// was: nothing the player sent is lost, so only the player's own faults (a sample lost,
// repeated or out of place, or a burst run into the next) stay visible. Returns the
// joined runs and counts the silences taken out.
std::vector<std::vector<std::int16_t>> joined_runs(std::span<const std::int16_t> recorded,
                                                   std::span<const std::int16_t> signal, std::size_t glitch,
                                                   std::size_t& glitches) {
    std::vector<std::vector<std::int16_t>> joined;
    std::ptrdiff_t next_in_signal = -1;
    const std::int16_t* previous_end = nullptr;
    glitches = 0;
    for (const auto run : sounding_runs(recorded)) {
        const auto offset = signal_offset(run, signal);
        const auto gap = previous_end ? static_cast<std::size_t>(run.data() - previous_end) : glitch + 1;
        if (!joined.empty() && offset >= 0 && offset == next_in_signal && gap <= glitch) {
            joined.back().insert(joined.back().end(), run.begin(), run.end());
            ++glitches;
        } else {
            joined.emplace_back(run.begin(), run.end());
        }
        next_in_signal = offset < 0 ? -1 : offset + static_cast<std::ptrdiff_t>(run.size());
        previous_end = run.data() + run.size();
    }
    return joined;
}

// Where a run of a recording sits in the signal and how long it is, for a failure.
std::string describe(std::span<const std::int16_t> run, std::span<const std::int16_t> signal) {
    const auto at = signal_offset(run, signal);
    return "a run of " + std::to_string(run.size()) + " samples from signal sample " +
           (at < 0 ? std::string("(not found)") : std::to_string(at));
}

std::string kind_name(const ::testing::TestParamInfo<SoundServer::Kind>& info) {
    return info.param == SoundServer::Kind::pipewire ? "PipeWire" : "PulseAudio";
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Servers, PlaybackTest,
                         ::testing::Values(SoundServer::Kind::pipewire, SoundServer::Kind::pulseaudio), kind_name);

TEST_P(PlaybackTest, AtRateOneTheMonitorHearsEveryFrameSampleExactAndAcksAreNeverEarly) {
    start_recording();
    PulsePlayback playback("virtual_mic");
    // Bursts of frames of different lengths: as the stream starts; after a quiet spell
    // with the player going on as the play loop does; after one in which the player
    // stalled and the stream ran dry.
    const std::vector<std::vector<std::size_t>> bursts{{6000, 12000, 18000}, {2400, 14400}, {4800, 1200}};
    std::size_t total = 0;
    for (const auto& burst : bursts)
        for (std::size_t length : burst) total += length;
    const auto signal = noise(total);
    const std::span<const std::int16_t> all(signal);
    std::vector<double> acks, ends;  // each frame's acknowledgement and end, from its burst's first enqueue
    std::size_t at = 0;
    for (std::size_t b = 0; b < bursts.size(); ++b) {
        if (b == 1) {
            for (const Deadline quiet(200ms); !quiet.passed(); std::this_thread::sleep_for(5ms))
                EXPECT_TRUE(playback.finished().empty());
            EXPECT_EQ(playback.underflows(), 0u) << "the stream ran dry while fed";
        } else if (b == 2) {
            std::this_thread::sleep_for(300ms);
        }
        std::vector<std::vector<std::int16_t>> frames;
        std::size_t end = 0;
        for (std::size_t length : bursts[b]) {
            frames.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(at + end),
                                all.begin() + static_cast<std::ptrdiff_t>(at + end + length));
            end += length;
            ends.push_back(static_cast<double>(end) / kRate);
        }
        const auto times = play(playback, frames, static_cast<std::uint32_t>(acks.size()));
        acks.insert(acks.end(), times.begin(), times.end());
        at += end;
    }
    const auto recorded = stop_recording();

    // Nothing plays before it is enqueued, and the sink plays in real time: a frame
    // cannot have played before its end's worth of time has passed.
    ASSERT_EQ(acks.size(), ends.size());
    for (std::size_t i = 0; i < acks.size(); ++i) {
        EXPECT_GE(acks[i], ends[i]) << "frame " << i << " acknowledged early";
        std::printf("[ figures ] frame %zu acknowledged %.1f ms after its earliest possible end\n", i,
                    (acks[i] - ends[i]) * 1000);
    }
    // What the sink played: each burst whole, between silences. The quiet spells are
    // 200 ms and more; a late graph cycle is one quantum (at most 2048 samples here).
    std::size_t glitches = 0;
    const auto runs = joined_runs(recorded, all, 2048, glitches);
    std::printf("[ figures ] %zu silences from late graph cycles inside the bursts\n", glitches);
    ASSERT_EQ(runs.size(), bursts.size()) << "the bursts came out in " << runs.size() << " pieces";
    at = 0;
    for (std::size_t b = 0; b < bursts.size(); ++b) {
        std::size_t length = 0;
        for (std::size_t frame : bursts[b]) length += frame;
        EXPECT_TRUE(std::ranges::equal(runs[b], all.subspan(at, length)))
            << "burst " << b << ": " << describe(runs[b], all);
        at += length;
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
    // A late graph cycle puts a quantum of silence inside; a tone never rests on zero
    // for 64 samples, so such silences are the server's and do not count.
    std::size_t inserted = 0;
    for (const auto run : silent_runs(sounded, 64)) inserted += run;
    EXPECT_NEAR(static_cast<double>(sounded.size() - inserted) / kRate, 1.6, 0.03);
    EXPECT_NEAR(crossing_frequency(sounded, kRate), 440.0, 440.0 * 0.01);
}

TEST_P(PlaybackTest, FramesStretchedAfterFramesAtRateOneAreNotAcknowledgedEarly) {
    PulsePlayback playback("virtual_mic");
    const auto second = tone(440, 1.0, kRate, 1, 0.5);
    ASSERT_EQ(play(playback, {second, second}).size(), 2u);
    // Silence goes by while the caller waits, as in a pause between sentences.
    for (const Deadline quiet(300ms); !quiet.passed(); std::this_thread::sleep_for(5ms)) playback.finished();
    playback.set_rate(1.25);
    const auto acks = play(playback, {second, second}, 2);
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_GE(acks[0], 0.8) << "a second at 1.25 acknowledged before it could have played";
    EXPECT_GE(acks[1], 1.6);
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
