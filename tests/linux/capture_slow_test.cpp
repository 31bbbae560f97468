// The PipeWire capture engine against a private PipeWire server, with real players
// placed where the catalogue looks for a meeting app.
#include "src/linux/pipewire_capture.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <thread>

#include "tests/linux/support/audio_files.h"
#include "tests/linux/support/installed_app.h"
#include "tests/linux/support/process_wait.h"
#include "tests/linux/support/sound_server.h"
#include "tests/support/deadline.h"
#include "tests/support/tone_fit.h"

using namespace test_support;
using namespace tavrel_linux;

namespace {

constexpr unsigned kRate = 48000;

// What the real-time thread hands over, kept without allocation or lock: the left
// channel into preallocated memory, the frame count published after the samples.
struct Recorder {
    std::vector<float> left = std::vector<float>(kRate * 30);
    std::atomic<std::size_t> frames{0};

    static void block(void* user, const float* samples, std::uint32_t count, std::uint32_t channels) noexcept {
        auto* self = static_cast<Recorder*>(user);
        std::size_t at = self->frames.load(std::memory_order_relaxed);
        for (std::uint32_t i = 0; i < count && at < self->left.size(); ++i) self->left[at++] = samples[i * channels];
        self->frames.store(at, std::memory_order_release);
    }

    std::vector<double> since(std::size_t from) const {
        const std::size_t to = frames.load(std::memory_order_acquire);
        return {left.begin() + static_cast<std::ptrdiff_t>(std::min(from, to)),
                left.begin() + static_cast<std::ptrdiff_t>(to)};
    }
    std::size_t first_sound(std::size_t from = 0) const {
        const std::size_t to = frames.load(std::memory_order_acquire);
        while (from < to && left[from] == 0) ++from;
        return from;
    }
};

class PipeWireCaptureTest : public ::testing::Test {
protected:
    explicit PipeWireCaptureTest(const char* program = "/usr/bin/pw-cat") : zoom_(program, "/opt/zoom/zoom") {}

    void SetUp() override {
        if (!zoom_.placed()) GTEST_SKIP() << "a real Zoom is installed here";
    }

    // The app's main process, once it runs from its install path.
    Process launch(const std::vector<std::string>& arguments, const std::string& exe = "/opt/zoom/zoom") {
        return wait_for_exec(zoom_.launch(arguments).pid(), exe);
    }

    // Where the delivered timeline stands against real time since `reference`, in
    // seconds: frames delivered less time passed, polled over 400 ms. That falls while
    // the app waits for a cycle and jumps at each one; just before a jump, the delivered
    // frames reach exactly to the clock's present (less the cycle's own small lateness),
    // so the lows before the jumps do not depend on the quantum. Their median, so that a
    // late cycle or a late poll does not count.
    double timeline_offset(Clock::time_point reference) const {
        std::vector<double> lows;
        double previous = 0;
        bool first = true;
        for (const auto until = Clock::now() + 400ms; Clock::now() < until; std::this_thread::sleep_for(250us)) {
            const double delivered = static_cast<double>(recorder_.frames.load()) / kRate;
            const double offset = delivered - std::chrono::duration<double>(Clock::now() - reference).count();
            if (!first && offset > previous + 0.001) lows.push_back(previous);
            previous = offset;
            first = false;
        }
        if (lows.empty()) return 1e9;  // no cycle at all: the clock stopped
        std::nth_element(lows.begin(), lows.begin() + static_cast<std::ptrdiff_t>(lows.size() / 2), lows.end());
        return lows[lows.size() / 2];
    }

    SoundServer server_;
    AudioDir audio_;
    InstalledApp zoom_;
    Recorder recorder_;
};

// The app is a shell at the install path whose children play (a Chromium app plays
// from a child too).
class ShellAppTest : public PipeWireCaptureTest {
protected:
    ShellAppTest() : PipeWireCaptureTest("/usr/bin/dash") {}
};

// The app is a real player at the install path, on the native protocol or the
// PulseAudio one.
struct Player {
    const char* name;
    const char* program;
    // Before the file it plays. paplay placed under another name takes its mode from its
    // arguments, not its name.
    std::vector<std::string> arguments;
    bool plays_its_last_partial_cycle;
};

class PlayerTest : public PipeWireCaptureTest, public ::testing::WithParamInterface<Player> {
protected:
    PlayerTest() : PipeWireCaptureTest(GetParam().program) {}
};

}  // namespace

TEST_P(PlayerTest, CapturesTheAppBitExactFromItsFirstFrameToItsLastAndNotTheOtherApp) {
    const auto other_signal = tone(1000, 4.0, kRate, 2, 0.5);
    Child other({"/usr/bin/pw-play", audio_.wav("other.wav", other_signal, kRate, 2)});
    PipeWireCapture capture(&Recorder::block, &recorder_);
    EXPECT_EQ(capture.format().rate, kRate);
    EXPECT_EQ(capture.format().channels, 2u);

    // A second of tone: not a whole number of cycles at any quantum the server runs.
    const auto signal = tone(440, 1.0, kRate, 2, 0.5);
    std::vector<std::string> arguments = GetParam().arguments;
    arguments.push_back(audio_.wav("app.wav", signal, kRate, 2));
    const Process app = launch(arguments);
    capture.follow(app);
    ASSERT_TRUE(wait_until([&] { return !capture.streams().empty(); }, 3s));
    EXPECT_EQ(capture.streams().size(), 1u);
    ASSERT_TRUE(wait_until([&] { return capture.streams().empty(); }, 5s)) << "the app's stream never ended";
    const std::size_t ended = recorder_.frames;
    ASSERT_TRUE(wait_until([&] { return recorder_.frames >= ended + kRate / 5; }, 2s));

    // The tone's first sample is 0; the second is the first that sounds.
    const std::size_t first = recorder_.first_sound();
    ASSERT_GT(first, 0u);
    const std::size_t start = first - 1;
    std::size_t exact = 0;
    while (exact < signal.size() / 2 && start + exact < recorder_.frames &&
           std::lround(recorder_.left[start + exact] * 32768.0f) == signal[2 * exact])
        ++exact;
    // Lost at the start: how far into the tone the capture first matched it.
    std::size_t lost = 0;
    while (lost < signal.size() / 2 && std::lround(recorder_.left[first] * 32768.0f) != signal[2 * (lost + 1)]) ++lost;
    std::printf("[ figures ] %s: samples lost at the stream's start: %zu; quantum: %u frames at %u Hz\n",
                GetParam().name, lost, capture.quantum(), capture.format().rate);
    EXPECT_EQ(lost, 0u);
    const std::size_t played = signal.size() / 2;
    if (GetParam().plays_its_last_partial_cycle) {
        EXPECT_EQ(exact, played) << "bit-exact for " << exact << " frames only";
    } else {
        // pw-cat drains its stream without its last partial cycle ever reaching the graph
        // (a recorder of the sink's monitor misses it too): all of it up to there.
        EXPECT_EQ(exact, played - played % capture.quantum()) << "bit-exact for " << exact << " frames only";
    }
    // After the app's tone, nothing: the other app is never heard.
    const auto after = recorder_.since(start + exact);
    EXPECT_GT(after.size(), kRate / 10);
    EXPECT_EQ(rms(after), 0.0);
}

INSTANTIATE_TEST_SUITE_P(Players, PlayerTest,
                         ::testing::Values(Player{"native", "/usr/bin/pw-cat", {"--playback"}, false},
                                           Player{
                                               "pulse", "/usr/bin/paplay", {"--playback", "--file-format=wav"}, true}),
                         [](const ::testing::TestParamInfo<Player>& info) { return std::string(info.param.name); });

TEST_F(ShellAppTest, TwoStreamsOfTheAppsChildrenAreMixedNativeAndPulse) {
    PipeWireCapture capture(&Recorder::block, &recorder_);
    // One child on the native protocol, one on the PulseAudio protocol (whose PID only
    // the client reports), each playing its own tone.
    const std::string a = audio_.wav("a.wav", tone(440, 3.0, kRate, 2, 0.25), kRate, 2);
    const std::string b = audio_.wav("b.wav", tone(660, 3.0, kRate, 2, 0.25), kRate, 2);
    const Process app = launch({"-c", "pw-play " + a + " & paplay " + b + " & wait"});
    capture.follow(app);
    ASSERT_TRUE(wait_until([&] { return capture.streams().size() == 2; }, 3s)) << capture.streams().size();
    const std::size_t from = recorder_.frames + kRate / 2;  // both well under way
    ASSERT_TRUE(wait_until([&] { return recorder_.frames >= from + kRate; }, 5s));
    const auto mixed = recorder_.since(from);
    const ToneFit fit = fit_tones(std::span(mixed).first(kRate), kRate, {440, 660});
    EXPECT_NEAR(fit.amplitudes[0], 0.25, 0.01);
    EXPECT_NEAR(fit.amplitudes[1], 0.25, 0.01);
    EXPECT_LT(fit.residual_rms, 0.01);
}

TEST_F(ShellAppTest, QuietPeriodsAreSilenceOnAnIntactTimelineAndStreamsComeAndGo) {
    PipeWireCapture capture(&Recorder::block, &recorder_);
    const auto reference = Clock::now();
    const double before = timeline_offset(reference);
    const std::size_t frames_at_start = recorder_.frames;
    // Each burst moves the capture from the server's idle driver to the sink's clock and
    // back: four moves, each with an overlap or a gap between the two drivers' cycles.
    const std::string burst = audio_.wav("burst.wav", tone(440, 0.3, kRate, 2, 0.5), kRate, 2);
    const Process app = launch({"-c", "pw-play " + burst + "; sleep 1; pw-play " + burst});
    capture.follow(app);
    const std::uint64_t generation = capture.streams_generation();
    // Each burst's stream appears and ends: four changes of the set.
    ASSERT_TRUE(wait_until([&] { return capture.streams_generation() >= generation + 4; }, 6s))
        << capture.streams_generation() - generation;
    std::this_thread::sleep_for(100ms);  // the last stream's end is behind
    const double after = timeline_offset(reference);
    const auto counts = capture.timeline();
    // Frames delivered less real time passed, the same after the moves as before them:
    // the timeline stayed on the clock. What is left is the polling's own resolution.
    std::printf(
        "[ figures ] timeline off by %.2f ms after four moves; filled %llu, dropped %llu silent and %llu "
        "sounding frames\n",
        (after - before) * 1000, static_cast<unsigned long long>(counts.filled),
        static_cast<unsigned long long>(counts.dropped_silence), static_cast<unsigned long long>(counts.dropped_sound));
    EXPECT_NEAR(after, before, 0.002);
    EXPECT_EQ(counts.dropped_sound, 0u);
    EXPECT_EQ(counts.owed, 0u);

    const std::size_t first = recorder_.first_sound(frames_at_start);
    const std::size_t end_first = first + static_cast<std::size_t>(0.3 * kRate) - 1;
    const std::size_t second = recorder_.first_sound(end_first + 1);
    ASSERT_LT(second, recorder_.frames.load());
    const double gap = static_cast<double>(second - end_first) / kRate;
    EXPECT_GT(gap, 1.0);  // the pause as silence, at least as long as the sleep
    EXPECT_LT(gap, 1.5);
}

TEST_F(PipeWireCaptureTest, AKilledAppLeavesSilenceAndTheClockRunsOn) {
    PipeWireCapture capture(&Recorder::block, &recorder_);
    Child& player = zoom_.launch({"--playback", audio_.wav("long.wav", tone(440, 10.0, kRate, 2, 0.5), kRate, 2)});
    capture.follow(wait_for_exec(player.pid(), "/opt/zoom/zoom"));
    ASSERT_TRUE(wait_until([&] { return !capture.streams().empty(); }, 3s));
    ASSERT_TRUE(wait_until([&] { return recorder_.first_sound() < recorder_.frames; }, 3s));
    player.signal(SIGKILL);
    ASSERT_TRUE(wait_until([&] { return capture.streams().empty(); }, 3s));
    const std::size_t from = recorder_.frames + 2048;  // past the cycles under way
    ASSERT_TRUE(wait_until([&] { return recorder_.frames >= from + kRate / 2; }, 3s)) << "the clock stopped";
    EXPECT_EQ(rms(recorder_.since(from)), 0.0);
    EXPECT_TRUE(capture.connected());
}

TEST_F(PipeWireCaptureTest, ARestartedServerIsLostThenFoundAgain) {
    {
        PipeWireCapture capture(&Recorder::block, &recorder_);
        server_.stop();
        EXPECT_TRUE(wait_until([&] { return !capture.connected(); }, 3s));
    }
    try {
        PipeWireCapture none(&Recorder::block, &recorder_);
        ADD_FAILURE() << "connected to a server that is not there";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "no_sound_server");
    }
    server_.start();
    PipeWireCapture again(&Recorder::block, &recorder_);
    const std::size_t from = recorder_.frames;
    EXPECT_TRUE(wait_until([&] { return recorder_.frames > from; }, 3s));
    EXPECT_TRUE(again.connected());
}
