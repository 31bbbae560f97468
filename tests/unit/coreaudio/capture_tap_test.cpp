#include "src/coreaudio/capture_tap.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/system/processes.h"
#include "tests/support/errors.h"
#include "tests/support/live_objects.h"
#include "tests/support/stream_formats.h"
#include "tests/support/temp_world.h"

namespace tavrel_mac {
namespace {

using tavrel_audio::system::process;

using test_support::error_of;
using test_support::held_by;
using test_support::live;
using test_support::TempWorld;

// The tap's default format: 48 kHz mono 32-bit float.
constexpr AudioStreamBasicDescription kTapFormat = test_support::pcm(48000, 4, true);

struct FormatCase {
    const char* name;
    void (*change)(AudioStreamBasicDescription&);
    bool accepted;
};

class TapFormatAcceptance : public testing::TestWithParam<FormatCase> {};

TEST_P(TapFormatAcceptance, FollowsTheFourRules) {
    AudioStreamBasicDescription format = kTapFormat;
    GetParam().change(format);
    EXPECT_EQ(acceptable_tap_format(format), GetParam().accepted);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, TapFormatAcceptance,
    testing::Values(
        FormatCase{"Float48kMono", [](AudioStreamBasicDescription&) {}, true},
        FormatCase{"Lowest", [](AudioStreamBasicDescription& f) { f.mSampleRate = 8000; }, true},
        FormatCase{"Highest", [](AudioStreamBasicDescription& f) { f.mSampleRate = 192000; }, true},
        FormatCase{"OneBytePerFrame", [](AudioStreamBasicDescription& f) { f.mBytesPerFrame = 1; }, true},
        FormatCase{"EightBytesPerFrame", [](AudioStreamBasicDescription& f) { f.mBytesPerFrame = 8; }, true},
        // Flags, bits and packet fields are the converter's business.
        FormatCase{"AnyFlagsAndBits",
                   [](AudioStreamBasicDescription& f) {
                       f.mFormatFlags = kAudioFormatFlagIsBigEndian | kAudioFormatFlagIsAlignedHigh;
                       f.mBitsPerChannel = 20;
                       f.mBytesPerPacket = 0;
                   },
                   true},
        FormatCase{"NotPcm", [](AudioStreamBasicDescription& f) { f.mFormatID = mac::fourcc("aac "); }, false},
        FormatCase{"Stereo", [](AudioStreamBasicDescription& f) { f.mChannelsPerFrame = 2; }, false},
        FormatCase{"NoChannel", [](AudioStreamBasicDescription& f) { f.mChannelsPerFrame = 0; }, false},
        FormatCase{"ZeroBytesPerFrame", [](AudioStreamBasicDescription& f) { f.mBytesPerFrame = 0; }, false},
        FormatCase{"NineBytesPerFrame", [](AudioStreamBasicDescription& f) { f.mBytesPerFrame = 9; }, false},
        FormatCase{"BelowLowest", [](AudioStreamBasicDescription& f) { f.mSampleRate = 7999.99; }, false},
        FormatCase{"AboveHighest", [](AudioStreamBasicDescription& f) { f.mSampleRate = 192000.01; }, false}),
    [](const testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.name); });

class TapFormatChange : public testing::TestWithParam<FormatCase> {};

// `accepted` here: the pass goes on (no change that matters).
TEST_P(TapFormatChange, MattersOnlyForRateBytesChannelsAndFlags) {
    const AudioStreamBasicDescription accepted = kTapFormat;
    AudioStreamBasicDescription now = accepted;
    GetParam().change(now);
    EXPECT_EQ(tap_format_changed(accepted, now), !GetParam().accepted);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, TapFormatChange,
    testing::Values(FormatCase{"Same", [](AudioStreamBasicDescription&) {}, true},
                    FormatCase{"BitsPerChannel", [](AudioStreamBasicDescription& f) { f.mBitsPerChannel = 24; }, true},
                    FormatCase{"PacketFields",
                               [](AudioStreamBasicDescription& f) {
                                   f.mBytesPerPacket = 8;
                                   f.mFramesPerPacket = 2;
                               },
                               true},
                    FormatCase{"Rate", [](AudioStreamBasicDescription& f) { f.mSampleRate = 44100; }, false},
                    FormatCase{"BytesPerFrame", [](AudioStreamBasicDescription& f) { f.mBytesPerFrame = 2; }, false},
                    FormatCase{"Channels", [](AudioStreamBasicDescription& f) { f.mChannelsPerFrame = 2; }, false},
                    FormatCase{"Flags",
                               [](AudioStreamBasicDescription& f) { f.mFormatFlags = kAudioFormatFlagIsSignedInteger; },
                               false}),
    [](const testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.name); });

TEST(CaptureTap, IsAPrivateUnmutedMixdownReadThroughAPrivateAggregateDevice) {
    TempWorld world;
    const AudioObjectID first = world::register_audio_process(::getpid(), {440});
    const AudioObjectID second = world::register_audio_process(::getpid(), {880});
    {
        const CaptureTap one({first, second});
        const CaptureTap two({first});
        EXPECT_EQ(one.format().mSampleRate, 48000);
        EXPECT_EQ(one.format().mBytesPerFrame, 4u);

        const auto taps = live("tap");
        ASSERT_EQ(taps.size(), 2u);
        const world::json& tap = taps[0].id == one.tap_id() ? taps[0].detail : taps[1].detail;
        EXPECT_EQ(tap["processes"], world::json({first, second}));
        EXPECT_EQ(tap["mono"], true);
        EXPECT_EQ(tap["private"], true);
        EXPECT_EQ(tap["exclusive"], false);
        EXPECT_EQ(tap["mute"], 0);
        EXPECT_EQ(tap["name"], "Tavrel");

        const auto aggregates = live("aggregate");
        ASSERT_EQ(aggregates.size(), 2u);
        const bool one_first = aggregates[0].id == one.device_id();
        const world::json& device = (one_first ? aggregates[0] : aggregates[1]).detail;
        const world::json& other = (one_first ? aggregates[1] : aggregates[0]).detail;
        EXPECT_EQ(device["keys"], world::json({"name", "uid", "private", "tapautostart", "taps"}));
        EXPECT_EQ(device["name"], "Tavrel (private)");
        EXPECT_EQ(device["private"], true);
        EXPECT_EQ(device["tapautostart"], true);
        EXPECT_EQ(device["drift"], true);
        // The device names its tap by the tap description's UUID, not by its own UID.
        EXPECT_EQ(device["tap"], one.tap_id());
        EXPECT_EQ(device["tap_uid"], tap["uuid"]);
        const std::string uid = device["uid"];
        const std::string other_uid = other["uid"];
        EXPECT_EQ(uid.rfind("com.vostrel.meeting-audio.", 0), 0u) << uid;
        EXPECT_EQ(uid.size(), std::string("com.vostrel.meeting-audio.").size() + 36) << uid;
        EXPECT_NE(uid, other_uid) << "every device has a UID of its own";
    }
    EXPECT_EQ(held_by(), "");
}

struct CreationFailure {
    const char* name;
    const char* fault;  // a fault key, or "tap_format" to set a tap format
    world::json value;
    const char* error;
};

class CaptureTapFailure : public testing::TestWithParam<CreationFailure> {};

TEST_P(CaptureTapFailure, ReleasesWhatWasMade) {
    const CreationFailure& c = GetParam();
    TempWorld world;
    const AudioObjectID object = world::register_audio_process(::getpid(), {440});
    if (std::string(c.fault) == "tap_format") {
        world::TapFormat format;
        format.sample_rate = c.value["rate"];
        world::set_tap_format(format);
    } else {
        world::set_fault(c.fault, c.value);
    }
    EXPECT_EQ(error_of([&] { CaptureTap tap({object}); }), c.error);
    EXPECT_EQ(held_by(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Failures, CaptureTapFailure,
    testing::Values(CreationFailure{"TapCreation", "tap_create_status", "what", "CoreAudio error 2003329396"},
                    // A process that ended between the list and the tap: a race the caller rebuilds over.
                    CreationFailure{"ProcessGone", "tap_create_status", "!obj", "CoreAudio error 560947818"},
                    // The tap made before the device failed is destroyed again.
                    CreationFailure{"AggregateCreation", "aggregate_create_status", -50, "CoreAudio error -50"},
                    // A mono mixdown tap never declares another channel count (the acceptance rules above
                    // still refuse one); a rate out of range is what a Mac can declare.
                    CreationFailure{"RateTooHigh", "tap_format", {{"rate", 192001}}, "unsupported_tap_format"}),
    [](const testing::TestParamInfo<CreationFailure>& info) { return std::string(info.param.name); });

// The rate a pass converts from, whatever the macOS version: the rate of the output the
// meeting plays through (set on the aggregate device), never the tap's declared 48 kHz.
struct RateCase {
    const char* name;
    const char* os;
    std::optional<double> output_rate;  // none: the output runs at the tap's rate
    const char* expected;               // the stream's rate, or the error
};

class PassRate : public testing::TestWithParam<RateCase> {};

TEST_P(PassRate, IsTheOutputsOnEveryVersion) {
    const RateCase& c = GetParam();
    TempWorld world(c.os);
    world.add_default_output();
    world::set_device_rate(c.output_rate);
    const AudioObjectID object = world::register_audio_process(::getpid(), {440});
    std::string outcome;
    try {
        const CaptureTap tap({object});
        EXPECT_EQ(tap.format().mSampleRate, 48000);
        outcome = std::to_string(static_cast<int>(tap.stream_format().mSampleRate));
    } catch (const std::exception& failure) {
        outcome = failure.what();
    }
    EXPECT_EQ(outcome, c.expected);
    EXPECT_EQ(held_by(), "");
}

INSTANTIATE_TEST_SUITE_P(Rates, PassRate,
                         testing::Values(RateCase{"TheTaps14", "14.5", std::nullopt, "48000"},
                                         RateCase{"Own14", "14.5", 44100, "44100"},
                                         RateCase{"Own15", "15.0", 44100, "44100"},
                                         RateCase{"Lowest", "14.5", 8000, "8000"},
                                         RateCase{"Highest", "15.0", 192000, "192000"},
                                         // A rate a pass cannot convert from is refused, as a tap format's is.
                                         RateCase{"BelowTheRange14", "14.5", 7999, "unsupported_tap_format"},
                                         RateCase{"AboveTheRange15", "15.0", 192001, "unsupported_tap_format"},
                                         RateCase{"FarAbove", "14.5", 250000, "unsupported_tap_format"},
                                         RateCase{"FarBelow", "15.0", 1000, "unsupported_tap_format"}),
                         [](const testing::TestParamInfo<RateCase>& info) { return std::string(info.param.name); });

// Without a default output device nothing tells the output's rate: the device is left
// at its own, which on macOS 15 follows the output.
TEST(CaptureTap, WithoutAnOutputDeviceConvertsAtTheDevicesOwnRate) {
    TempWorld world("15.0");
    world::set_device_rate(96000);
    const CaptureTap tap({world::register_audio_process(::getpid(), {440})});
    EXPECT_EQ(tap.stream_format().mSampleRate, 96000);
}

TEST(CaptureTap, StreamsAtTheOutputsRateInTheTapsLayoutAndSeesEitherChange) {
    TempWorld world;
    world.add_default_output();
    world::set_device_rate(44100);
    const CaptureTap tap({world::register_audio_process(::getpid(), {440})});
    // Converted as it comes: the declared layout at the output's rate.
    const AudioStreamBasicDescription stream = tap.stream_format();
    EXPECT_EQ(stream.mSampleRate, 44100);
    EXPECT_EQ(stream.mBytesPerFrame, 4u);
    EXPECT_EQ(stream.mFormatFlags, tap.format().mFormatFlags);
    EXPECT_FALSE(tap.stream_changed());

    world::set_device_rate(48000);  // the tap's own rate, but not what the pass began with
    EXPECT_TRUE(tap.stream_changed());
    world::set_device_rate(44100);
    EXPECT_FALSE(tap.stream_changed());
    world::TapFormat format;
    format.bits = 24;  // not a change that matters
    world::set_tap_format(format);
    EXPECT_FALSE(tap.stream_changed());
    format.bytes_per_frame = 2;
    format.is_float = false;
    world::set_tap_format(format);
    EXPECT_TRUE(tap.stream_changed());
}

// A read that fails is no answer: neither "no rate" at the start nor "unchanged" later.
TEST(CaptureTap, ARateThatCannotBeReadIsACoreAudioError) {
    TempWorld world;
    const AudioObjectID output = world.add_default_output();
    // IDs are handed out in order: the tap's comes next, then the device's.
    const AudioObjectID process = world::register_audio_process(::getpid(), {440});
    const AudioObjectID device = process + 2;
    const world::json failing = world::json::array({{{"object", device}, {"selector", "nsrt"}, {"status", -50}}});
    world::set_fault("property_status", failing);
    EXPECT_EQ(error_of([&] { CaptureTap tap({process}); }), "CoreAudio error -50");
    world::clear_fault("property_status");

    const CaptureTap tap({process});
    world::set_fault("property_status",
                     world::json::array({{{"object", output}, {"selector", "nsrt"}, {"status", -50}}}));
    EXPECT_EQ(error_of([&] { (void)tap.stream_changed(); }), "CoreAudio error -50");
}

TEST(CaptureTap, IsNeverMadeBefore14Point2) {
    TempWorld world("14.1");
    const AudioObjectID object = world::register_audio_process(::getpid(), {440});
    EXPECT_EQ(error_of([&] { CaptureTap tap({object}); }), "macos_unsupported");
    EXPECT_EQ(held_by(), "");
}

TEST(TapFormat, OfAnObjectThatIsNoTapIsACoreAudioError) {
    TempWorld world;
    EXPECT_EQ(error_of([] { tap_format(4242); }), "CoreAudio error " + std::to_string(kAudioHardwareBadObjectError));
}

}  // namespace
}  // namespace tavrel_mac
