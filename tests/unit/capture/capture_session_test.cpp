#include "src/capture/capture_session.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/api/CoreAudio.h"
#include "platform/sim/consent.h"
#include "src/coreaudio/capture_io.h"
#include "src/system/processes.h"
#include "tests/support/events.h"
#include "tests/support/live_objects.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/temp_world.h"
#include "tests/support/tone_fit.h"
#include "tests/unit/capture/session_run.h"

namespace tavrel_audio {
namespace {

using system::process;
using tavrel_mac::kept_rings;

using namespace std::chrono_literals;
using test_support::held_by;
using test_support::StderrCapture;
using test_support::TempWorld;
namespace event = test_support::event;

// The test process is the meeting: its own process objects are the ones captured.
Lifetime own_lifetime() { return Lifetime{process(::getpid()), process(::getpid()), true}; }

std::vector<double> settled(const std::vector<std::int16_t>& samples) {
    return std::vector<double>(samples.begin() + std::min<std::size_t>(samples.size(), 800), samples.end());
}

TEST(CaptureSession, FirstPassAnnouncesReadyStreamsTheMeetingAndEndsOnAFormatChange) {
    TempWorld world;
    world.grant_capture();
    const AudioObjectID meeting = world::register_audio_process(::getpid(), {1000, "", 0.5});
    const Lifetime lifetime = own_lifetime();
    StderrCapture err;
    {
        SessionRun run(lifetime, {meeting}, nullptr);
        const std::vector<std::int16_t> audio = run.read(8000, 5s);
        ASSERT_EQ(audio.size(), 8000u);
        const test_support::ToneFit fit = test_support::fit_tones(settled(audio), 16000, {1000});
        EXPECT_NEAR(fit.amplitudes[0], 16384, 16384 * 0.02);
        EXPECT_LT(fit.residual_rms, 16384 * 0.01);

        world::TapFormat format;
        format.sample_rate = 44100;
        world::set_tap_format(format);
        EXPECT_EQ(run.outcome(), "format_changed");
    }
    EXPECT_EQ(err.text(), event::line(event::ready));
    EXPECT_EQ(held_by(), "");
}

TEST(CaptureSession, RebuildPassAnnouncesItsReasonAndEndsWhenAProcessAppears) {
    TempWorld world;
    world.grant_capture();
    const AudioObjectID meeting = world::register_audio_process(::getpid(), {1000, "", 0.5});
    const Lifetime lifetime = own_lifetime();
    StderrCapture err;
    {
        SessionRun run(lifetime, {meeting}, "format_changed");
        ASSERT_EQ(run.read(1600, 5s).size(), 1600u);
        world::register_audio_process(::getpid(), {440});
        EXPECT_EQ(run.outcome(), "processes_changed");
    }
    EXPECT_EQ(err.text(), event::line(event::rebuilt("format_changed")));
    EXPECT_EQ(held_by(), "");
}

TEST(CaptureSession, EndsAtTheFirstCheckWhenItsListIsNotTheMeetings) {
    TempWorld world;
    world.grant_capture();
    const AudioObjectID meeting = world::register_audio_process(::getpid(), {1000});
    const AudioObjectID stranger = world::register_audio_process(1, {});
    const Lifetime lifetime = own_lifetime();
    StderrCapture err;
    {
        // The list handed in already differs from the meeting's: the first check ends it.
        SessionRun run(lifetime, {meeting, stranger}, nullptr);
        EXPECT_EQ(run.outcome(), "processes_changed");
    }
    EXPECT_EQ(err.text(), event::line(event::ready));
}

// A listed process ended before its tap was made: the list is out of date, which a new
// list mends; nothing was announced and nothing is left.
TEST(CaptureSession, AProcessThatEndedBeforeTheTapEndsThePassUnannounced) {
    TempWorld world;
    world.grant_capture();
    const AudioObjectID meeting = world::register_audio_process(::getpid(), {1000});
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    const AudioObjectID ended = world::register_audio_process(gone, {440});
    ::waitpid(gone, nullptr, 0);
    const Lifetime lifetime = own_lifetime();
    StderrCapture err;
    {
        SessionRun run(lifetime, {meeting, ended}, nullptr);
        EXPECT_EQ(run.outcome(), "processes_changed");
    }
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(held_by(), "");
}

// The system reports a change of the tap's format as it happens; what it delivers from
// then on is never converted as the old format. A 4-byte float tone that becomes 4-byte
// integers would read as noise of any size.
TEST(CaptureSession, EndsAsSoonAsTheSystemReportsAFormatChange) {
    TempWorld world;
    world.grant_capture();
    const AudioObjectID meeting = world::register_audio_process(::getpid(), {1000, "", 0.5});
    const Lifetime lifetime = own_lifetime();
    StderrCapture err;
    {
        SessionRun run(lifetime, {meeting}, nullptr);
        ASSERT_EQ(run.read(3200, 5s).size(), 3200u);
        world::TapFormat format;
        format.is_float = false;
        world::set_tap_format(format);
        const auto changed = std::chrono::steady_clock::now();
        std::vector<std::int16_t> rest;
        for (std::vector<std::int16_t> some; !(some = run.read(1600, 200ms)).empty();)
            rest.insert(rest.end(), some.begin(), some.end());
        EXPECT_EQ(run.outcome(), "format_changed");
        // Well before the next 500 ms check.
        EXPECT_LT(std::chrono::steady_clock::now() - changed, 400ms);
        for (const std::int16_t sample : rest) ASSERT_LE(std::abs(sample), 16384 * 1.05);
    }
    EXPECT_EQ(held_by(), "");
}

// The permission can go between the command's check and the I/O procedure: registering
// one while the decision is open would show the prompt and block for a minute.
TEST(CaptureSession, APermissionNotGrantedAtRegistrationEndsItWithoutAPrompt) {
    TempWorld world;
    sim::forget_consent_prompt();
    world.macsim({"tcc", "status", "undecided"});
    const AudioObjectID meeting = world::register_audio_process(::getpid(), {1000});
    const Lifetime lifetime = own_lifetime();
    StderrCapture err;
    {
        SessionRun run(lifetime, {meeting}, nullptr);
        EXPECT_EQ(run.outcome(std::chrono::seconds(2)), "permission_required");
    }
    EXPECT_EQ(world::privacy().requests, 0);
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(held_by(), "");
}

struct PassFailure {
    const char* name;
    const char* fault;
    world::json value;
    const char* error;
    bool announced;  // the ready line came before the failure
};

class CaptureSessionFailure : public testing::TestWithParam<PassFailure> {};

TEST_P(CaptureSessionFailure, TearsEverythingDown) {
    const PassFailure& c = GetParam();
    TempWorld world;
    world.grant_capture();
    const AudioObjectID meeting = world::register_audio_process(::getpid(), {1000});
    world::set_fault(c.fault, c.value);
    const Lifetime lifetime = own_lifetime();
    StderrCapture err;
    {
        SessionRun run(lifetime, {meeting}, nullptr);
        EXPECT_EQ(run.outcome(), c.error);
    }
    EXPECT_EQ(err.text(), c.announced ? event::line(event::ready) : "");
    EXPECT_EQ(held_by(), "");
}

// An I/O procedure that cannot be stopped or unregistered may still be running: the
// ring it writes into is kept, never freed under it, and the pass's owner is left
// without one. Everything else of the pass still goes.
TEST(CaptureSession, ARingIsKeptWhenItsIOProcedureCannotBeStopped) {
    for (const char* fault : {"device_stop_status", "ioproc_destroy_status"}) {
        SCOPED_TRACE(fault);
        TempWorld world;
        world.grant_capture();
        const AudioObjectID meeting = world::register_audio_process(::getpid(), {1000, "", 0.5});
        world::set_fault(fault, "nope");
        const Lifetime lifetime = own_lifetime();
        const std::size_t kept_before = kept_rings().size();
        StderrCapture err;
        {
            SessionRun run(lifetime, {meeting}, nullptr);
            ASSERT_EQ(run.read(1600, 5s).size(), 1600u);
            world::TapFormat format;
            format.sample_rate = 44100;
            world::set_tap_format(format);
            EXPECT_EQ(run.outcome(), "format_changed");
            EXPECT_EQ(run.ring(), nullptr);
        }
        ASSERT_EQ(kept_rings().size(), kept_before + 1);
        EXPECT_NE(kept_rings().back(), nullptr);
        EXPECT_EQ(held_by(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CaptureSessionFailure,
    testing::Values(PassFailure{"Registration", "ioproc_create_status", -50, "CoreAudio error -50", false},
                    PassFailure{"Start", "device_start_status", "nope", "CoreAudio error 1852797029", false},
                    // A block of another layout is a format change, seen before anything more
                    // is drained, not a backlog.
                    PassFailure{"TwoBuffers", "io_two_buffers", 3, "format_changed", true},
                    PassFailure{"PartialFrame", "io_partial_frame", 2, "format_changed", true}),
    [](const testing::TestParamInfo<PassFailure>& info) { return std::string(info.param.name); });

TEST(CaptureSession, ConvertsAtTheOutputsRateAndEndsWhenItChanges) {
    TempWorld world;
    world.grant_capture();
    // The tap goes on declaring 48 kHz while its frames come at the output's 96 kHz.
    world.add_default_output();
    world::set_device_rate(96000);
    const AudioObjectID meeting = world::register_audio_process(::getpid(), {1000, "", 0.5});
    const Lifetime lifetime = own_lifetime();
    StderrCapture err;
    {
        SessionRun run(lifetime, {meeting}, nullptr);
        const std::vector<std::int16_t> audio = run.read(8000, 5s);
        ASSERT_EQ(audio.size(), 8000u);
        const test_support::ToneFit fit = test_support::fit_tones(settled(audio), 16000, {1000});
        EXPECT_NEAR(fit.amplitudes[0], 16384, 16384 * 0.02);
        EXPECT_LT(fit.residual_rms, 16384 * 0.01);

        world::set_device_rate(44100);
        EXPECT_EQ(run.outcome(), "format_changed");
    }
    EXPECT_EQ(held_by(), "");
}

TEST(CaptureSession, AReaderThatGoesAwayEndsThePass) {
    TempWorld world;
    world.grant_capture();
    const AudioObjectID meeting = world::register_audio_process(::getpid(), {1000});
    const Lifetime lifetime = own_lifetime();
    StderrCapture err;
    {
        SessionRun run(lifetime, {meeting}, nullptr);
        ASSERT_EQ(run.read(1600, 5s).size(), 1600u);
        run.close_reader();
        const std::string outcome = run.outcome();
        EXPECT_TRUE(outcome == "pipe_closed" || outcome == "pipe_failed") << outcome;
    }
    EXPECT_EQ(held_by(), "");
}

TEST(CaptureSession, ARebuildToAFormatItCannotTakeFailsBeforeAnnouncingItself) {
    TempWorld world;
    world.grant_capture();
    const AudioObjectID meeting = world::register_audio_process(::getpid(), {1000});
    world::TapFormat format;
    format.sample_rate = 192001;
    world::set_tap_format(format);
    const Lifetime lifetime = own_lifetime();
    StderrCapture err;
    {
        SessionRun run(lifetime, {meeting}, "format_changed");
        EXPECT_EQ(run.outcome(), "unsupported_tap_format");
    }
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(held_by(), "");
}

}  // namespace
}  // namespace tavrel_audio
