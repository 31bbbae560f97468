// The Linux tool as its parent app runs it: build-linux/bin/meeting-audio against a
// private sound server, with real players placed where the catalogue looks for a
// meeting app. What the engines' own tests show (bit-exact capture, mixing, the timeline
// across driver moves, sample-exact and stretched playback) is not repeated here: these
// tests hold the commands, their lines, their bytes and their exit statuses.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <span>
#include <thread>

#include "tests/linux/support/audio_files.h"
#include "tests/linux/support/installed_app.h"
#include "tests/linux/support/process_wait.h"
#include "tests/linux/support/sound_server.h"
#include "tests/support/child.h"
#include "tests/support/deadline.h"
#include "tests/support/tone_fit.h"

using namespace test_support;

namespace {

constexpr unsigned kServerRate = 48000;
constexpr unsigned kCaptureRate = 16000;
constexpr unsigned kPlayRate = 24000;
const std::string kApp = "/opt/zoom/zoom";

std::string me() { return std::to_string(getpid()); }

std::string error_line(const std::string& code) { return R"({"type":"error","code":")" + code + R"("})"; }
std::string rebuilt_line(const std::string& code) { return R"({"type":"rebuilt","code":")" + code + R"("})"; }
const std::string kReady = R"({"type":"ready"})";

// A running `capture` whose stdout is drained all the time, as a parent must (a second
// of a full pipe ends it with pipe_backlog), into samples the test reads at leisure.
class CaptureRun {
public:
    explicit CaptureRun(const tavrel_linux::Process& app)
        : child_({tool_path(), "capture", "--parent", me(), std::to_string(app.pid), std::to_string(app.start_time),
                  "--app", "zoom"}) {
        reader_ = std::thread([this] {
            for (;;) {
                const std::string bytes = child_.read_out_some(1 << 16, 200ms);
                std::lock_guard lock(mutex_);
                if (bytes.empty() && stopped_) return;
                bytes_ += bytes;
            }
        });
    }
    ~CaptureRun() {
        child_.signal(SIGKILL);
        child_.wait(5s);
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        reader_.join();
    }

    Child& child() { return child_; }
    std::size_t samples() {
        std::lock_guard lock(mutex_);
        return bytes_.size() / 2;
    }
    // Samples [from, to) as doubles of full scale.
    std::vector<double> between(std::size_t from, std::size_t to) {
        std::lock_guard lock(mutex_);
        std::vector<double> out;
        for (std::size_t i = from; i < to && 2 * i + 1 < bytes_.size(); ++i) {
            std::int16_t sample;
            std::memcpy(&sample, bytes_.data() + 2 * i, 2);
            out.push_back(sample / 32768.0);
        }
        return out;
    }
    // Waits until `count` more samples than now have come; false after `timeout`.
    bool wait_for(std::size_t count, std::chrono::milliseconds timeout) {
        const std::size_t until = samples() + count;
        return wait_until([&] { return samples() >= until; }, timeout, 5ms);
    }

private:
    Child child_;
    std::mutex mutex_;
    std::string bytes_;
    bool stopped_ = false;
    std::thread reader_;
};

class ToolTest : public ::testing::Test {
protected:
    ToolTest() : zoom_("/usr/bin/dash", kApp) {}
    void SetUp() override {
        if (!zoom_.placed()) GTEST_SKIP() << "a real Zoom is installed here";
    }
    // The app: a shell at the install path, whose children play (as a Chromium app's
    // audio service does); `script` keeps it running after them.
    tavrel_linux::Process launch(const std::string& script) {
        return wait_for_exec(zoom_.launch({"-c", script}).pid(), kApp);
    }
    std::string wav(const std::string& name, double frequency, double seconds) {
        return audio_.wav(name, tone(frequency, seconds, kServerRate, 2, 0.5), kServerRate, 2);
    }

    SoundServer server_;
    AudioDir audio_;
    InstalledApp zoom_;
};

// PCM frames of the play protocol: header (length, sequence), then the samples.
std::string frame(std::uint32_t sequence, const std::vector<std::int16_t>& samples) {
    std::string bytes(8 + samples.size() * 2, '\0');
    const std::uint32_t length = static_cast<std::uint32_t>(samples.size() * 2);
    std::memcpy(bytes.data(), &length, 4);
    std::memcpy(bytes.data() + 4, &sequence, 4);
    std::memcpy(bytes.data() + 8, samples.data(), length);
    return bytes;
}

std::string rate_frame(std::uint32_t thousandths) {
    std::string bytes(8, '\0');
    std::memcpy(bytes.data() + 4, &thousandths, 4);
    return bytes;
}

// The acknowledgements of `play` as they come, each with its time since `start`;
// checks each is "TVR1" and the next sequence number.
std::vector<double> acknowledgements(Child& child, std::size_t count, Clock::time_point start,
                                     std::chrono::milliseconds timeout) {
    std::vector<double> times;
    const Deadline deadline(timeout);
    while (times.size() < count && !deadline.passed()) {
        const std::string ack = child.read_out(8, std::chrono::milliseconds(deadline.left_ms()));
        if (ack.size() < 8) break;
        std::uint32_t sequence;
        std::memcpy(&sequence, ack.data() + 4, 4);
        EXPECT_EQ(ack.substr(0, 4), "TVR1");
        EXPECT_EQ(sequence, times.size()) << "out of order";
        times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    return times;
}

}  // namespace

TEST_F(ToolTest, ProbeListsTheSinksAndTheRunningAppWhoseRecordWatchAndPermissionTake) {
    const tavrel_linux::Process app = launch("sleep 30; :");
    const RunResult probe = run({tool_path(), "probe"});
    ASSERT_EQ(probe.status, 0) << probe.err;
    const std::string& report = probe.out;
    EXPECT_EQ(report.rfind(R"({"protocol":1,"platform":"linux","build":0,"osVersion":")", 0), 0u) << report;
    EXPECT_NE(report.find(R"({"id":"meeting_output","name":"Meeting output"})"), std::string::npos) << report;
    EXPECT_NE(report.find(R"({"id":"virtual_mic","name":"Virtual microphone"})"), std::string::npos) << report;
    EXPECT_NE(report.find(R"("output0":"meeting_output")"), std::string::npos) << report;
    EXPECT_NE(report.find(R"({"id":"zoom","installed":true})"), std::string::npos) << report;
    const std::string process = R"({"pid":)" + std::to_string(app.pid) + R"(,"parentPid":)" + me() + R"(,"created":")" +
                                std::to_string(app.start_time) + R"(","path":"/opt/zoom/zoom","application":"zoom"})";
    EXPECT_NE(report.find(process), std::string::npos) << report;
    EXPECT_EQ(report.back(), '\n');

    const RunResult permission = run({tool_path(), "permission", "--request"});
    EXPECT_EQ(permission.status, 0);
    EXPECT_EQ(permission.out, "{\"systemAudio\":\"granted\"}\n");

    // The "created" value is what watch takes; the app's end ends it.
    Child watch({tool_path(), "watch", "--parent", me(), std::to_string(app.pid), std::to_string(app.start_time),
                 "--app", "zoom"});
    EXPECT_EQ(watch.read_err_line(), kReady);
    ::kill(app.pid, SIGKILL);
    EXPECT_EQ(watch.read_err_line(), error_line("process_changed"));
    EXPECT_EQ(watch.wait(5s), 1);
}

TEST_F(ToolTest, WithoutASoundServerEveryCommandThatNeedsOneSaysSo) {
    const tavrel_linux::Process app = launch("sleep 30; :");
    // Where a client looks, nothing answers.
    const std::map<std::string, std::string> nowhere{{"XDG_RUNTIME_DIR", audio_.path()},
                                                     {"PULSE_SERVER", "unix:" + audio_.path() + "/no-pulse"},
                                                     {"PIPEWIRE_REMOTE", "pipewire-0"}};
    const std::vector<std::vector<std::string>> commands{
        {tool_path(), "probe"},
        {tool_path(), "play", "--parent", me(), "virtual_mic"},
        {tool_path(), "capture", "--parent", me(), std::to_string(app.pid), std::to_string(app.start_time), "--app",
         "zoom"},
    };
    for (const auto& command : commands) {
        const RunResult result = run(command, nowhere, "", 10s);
        EXPECT_EQ(result.status, 1) << command[1];
        EXPECT_EQ(result.err, error_line("no_sound_server") + "\n") << command[1];
    }
}

TEST_F(ToolTest, CaptureStreamsTheAppsChildOnTheClockThroughItsQuietAndNotTheOtherApp) {
    Child other({"/usr/bin/pw-play", wav("other.wav", 1000, 8)});
    // The app's child plays through the PulseAudio protocol from a pipe that the app
    // stops feeding for a second: its stream stays, and nothing comes from it.
    const std::string raw = audio_.path() + "/tone.raw";
    command_output("sox " + wav("tone.wav", 440, 1) + " -t raw " + raw);
    const tavrel_linux::Process app = launch("{ cat " + raw + "; sleep 1; cat " + raw + "; sleep 30; } | " +
                                             "paplay --raw --format=s16le --rate=48000 --channels=2; sleep 30");
    ASSERT_TRUE(wait_until([&] { return !command_output("pw-cli ls Node | grep paplay || true").empty(); }, 3s));

    CaptureRun capture(app);
    ASSERT_EQ(capture.child().read_err_line(), kReady);
    const auto ready = Clock::now();
    const std::size_t at_ready = capture.samples();
    ASSERT_TRUE(capture.wait_for(kCaptureRate * 3, 5s));
    const double elapsed = std::chrono::duration<double>(Clock::now() - ready).count();
    const std::size_t delivered = capture.samples() - at_ready;
    // The timeline keeps to the clock through the quiet second: a few cycles at most apart.
    EXPECT_NEAR(static_cast<double>(delivered) / kCaptureRate, elapsed, 0.1);

    const std::vector<double> all = capture.between(0, capture.samples());
    // Tone, then a quiet run of silence, then tone again; never the other app's 1 kHz.
    std::size_t quiet = 0, longest_quiet = 0;
    for (const double sample : all) {
        quiet = std::abs(sample) < 1e-4 ? quiet + 1 : 0;
        longest_quiet = std::max(longest_quiet, quiet);
    }
    EXPECT_GT(longest_quiet, kCaptureRate * 8 / 10) << "the quiet second is not silence on the timeline";
    // Half a second well inside the first tone.
    std::size_t first = 0;
    while (first < all.size() && std::abs(all[first]) < 1e-4) ++first;
    ASSERT_GT(all.size(), first + kCaptureRate);
    const ToneFit fit =
        fit_tones(std::span(all).subspan(first + kCaptureRate / 4, kCaptureRate / 2), kCaptureRate, {440, 1000});
    EXPECT_NEAR(fit.amplitudes[0], 0.5, 0.02);
    EXPECT_LT(fit.amplitudes[1], 0.001);

    capture.child().signal(SIGTERM);
    EXPECT_EQ(capture.child().read_err_line(), error_line("cancelled"));
    EXPECT_EQ(capture.child().wait(5s), 1);
}

TEST_F(ToolTest, CaptureRebuildsAsTheAppsStreamsComeAndGoAndEndsWhenTheAppIsKilled) {
    const std::string first = wav("first.wav", 440, 1.5);
    const std::string burst = wav("burst.wav", 440, 0.6);
    const tavrel_linux::Process app =
        launch("pw-play " + first + "; sleep 0.5; pw-play " + burst + " & pw-play " + burst + "; wait; sleep 30");
    ASSERT_TRUE(wait_until([&] { return !command_output("pw-cli ls Node | grep -i pw-play || true").empty(); }, 3s));

    CaptureRun capture(app);
    ASSERT_EQ(capture.child().read_err_line(), kReady);
    // The first stream ends; the next two come: a new pass over them, and sound again.
    EXPECT_EQ(capture.child().read_err_line(5s), rebuilt_line("processes_changed"));
    const std::size_t rebuilt_at = capture.samples();
    ASSERT_TRUE(capture.wait_for(kCaptureRate / 4, 3s));
    EXPECT_GT(rms(capture.between(rebuilt_at, rebuilt_at + kCaptureRate / 4)), 0.1);

    ::kill(app.pid, SIGKILL);
    std::optional<std::string> line;
    do line = capture.child().read_err_line(5s);
    while (line && *line == rebuilt_line("processes_changed"));
    EXPECT_EQ(line, error_line("process_changed"));
    EXPECT_EQ(capture.child().wait(5s), 1);
}

TEST_F(ToolTest, CaptureRebuildsWhenTheServerRestartsAndEndsWhenItStaysAway) {
    // An app that plays again whenever its player fails, as a meeting app reconnects.
    const std::string long_tone = wav("tone.wav", 440, 20);
    const tavrel_linux::Process app = launch("while :; do pw-cat --playback " + long_tone + "; sleep 0.1; done");
    ASSERT_TRUE(wait_until([&] { return !command_output("pw-cli ls Node | grep -i pw-cat || true").empty(); }, 3s));

    CaptureRun capture(app);
    ASSERT_EQ(capture.child().read_err_line(), kReady);
    ASSERT_TRUE(capture.wait_for(kCaptureRate / 2, 3s));
    server_.stop();
    server_.start();
    const std::optional<std::string> rebuilt = capture.child().read_err_line(10s);
    ASSERT_TRUE(rebuilt && rebuilt->rfind(R"({"type":"rebuilt")", 0) == 0) << rebuilt.value_or("(nothing)");
    const std::size_t rebuilt_at = capture.samples();
    ASSERT_TRUE(capture.wait_for(kCaptureRate, 5s));
    const std::vector<double> after = capture.between(rebuilt_at, rebuilt_at + kCaptureRate);
    const ToneFit fit = fit_tones(std::span(after).last(kCaptureRate / 2), kCaptureRate, {440});
    EXPECT_NEAR(fit.amplitudes[0], 0.5, 0.02) << "no sound after the restart";

    // Gone for good: the reconnect bound (5 s) and a pass, then the code.
    server_.stop();
    std::optional<std::string> line;
    do line = capture.child().read_err_line(12s);
    while (line && line->rfind(R"({"type":"rebuilt")", 0) == 0);
    EXPECT_EQ(line, error_line("sound_server_lost"));
    EXPECT_EQ(capture.child().wait(5s), 1);
}

TEST_F(ToolTest, PlayAcknowledgesEveryFrameInOrderNeverBeforeItCouldHavePlayed) {
    for (const std::uint32_t rate : {1000u, 1250u}) {
        SCOPED_TRACE(rate);
        Child play({tool_path(), "play", "--parent", me(), "virtual_mic"});
        ASSERT_EQ(play.read_err_line(), kReady);
        // Twenty frames of 100 ms at once: frame k cannot have played before (k + 1)
        // tenths of a second, over the rate, from the moment it was sent.
        const std::vector<std::int16_t> samples = tone(440, 0.1, kPlayRate, 1, 0.5);
        std::string input = rate_frame(rate);
        for (std::uint32_t k = 0; k < 20; ++k) input += frame(k, samples);
        const auto start = Clock::now();
        ASSERT_TRUE(play.write_stdin(input));
        play.close_stdin();
        const std::vector<double> times = acknowledgements(play, 20, start, 10s);
        ASSERT_EQ(times.size(), 20u);
        for (std::size_t k = 0; k < times.size(); ++k) EXPECT_GE(times[k], (k + 1) * 0.1 * 1000 / rate) << k;
        EXPECT_EQ(play.read_out_all(5s), "") << "more than one acknowledgement per frame";
        EXPECT_EQ(play.wait(5s), 0);
        EXPECT_EQ(play.read_err_all(), "");
    }
}

TEST_F(ToolTest, PlayGoesOnThroughAServerRestartAndEndsWhenItsSinkGoes) {
    const std::vector<std::int16_t> samples = tone(440, 0.1, kPlayRate, 1, 0.5);
    {
        Child play({tool_path(), "play", "--parent", me(), "virtual_mic"});
        ASSERT_EQ(play.read_err_line(), kReady);
        std::string input;
        for (std::uint32_t k = 0; k < 40; ++k) input += frame(k, samples);
        const auto start = Clock::now();
        ASSERT_TRUE(play.write_stdin(input));
        play.close_stdin();
        std::this_thread::sleep_for(1s);
        server_.stop();
        server_.start();
        const std::vector<double> times = acknowledgements(play, 40, start, 15s);
        EXPECT_EQ(times.size(), 40u);
        EXPECT_EQ(play.wait(5s), 0);
        EXPECT_EQ(play.read_err_all(), "");
    }
    {
        const std::string module = command_output("pactl load-module module-null-sink sink_name=extra_sink");
        Child play({tool_path(), "play", "--parent", me(), "extra_sink"});
        ASSERT_EQ(play.read_err_line(), kReady);
        std::string input;
        for (std::uint32_t k = 0; k < 40; ++k) input += frame(k, samples);
        ASSERT_TRUE(play.write_stdin(input));
        std::this_thread::sleep_for(500ms);
        command_output("pactl unload-module " + module);
        EXPECT_EQ(play.read_err_line(5s), error_line("output_removed"));
        EXPECT_EQ(play.wait(5s), 1);
    }
    const RunResult unknown = run({tool_path(), "play", "--parent", me(), "no_such_sink"}, {}, "", 10s);
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err, error_line("blackhole_required") + "\n");
}
