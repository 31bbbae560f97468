// The stand-in's process taps, aggregate devices and I/O procedures, in-process on a
// world of each test's own.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/sim/consent.h"
#include "platform/sim/objc.h"
#include "platform/sim/world/wav.h"
#include "tests/support/live_objects.h"
#include "tests/support/temp_world.h"
#include "tests/support/tone_fit.h"
#include "tests/unit/sim/tap_fixture.h"

namespace {

using namespace tap_test;
using test_support::live;
using test_support::TempWorld;

// ---- the tap object -----------------------------------------------------------------------

TEST(ProcessTap, DeclaresTheWorldsFormatWhileItExists) {
    TempWorld world;
    world.grant_capture();
    Chain chain({play_tone(1000, 0.25)});
    ASSERT_EQ(mac::AudioHardwareCreateProcessTap(chain.description, &chain.tap), noErr);

    AudioStreamBasicDescription format = read_format(chain.tap);
    EXPECT_EQ(format.mSampleRate, 48000.0);
    EXPECT_EQ(format.mFormatID, kAudioFormatLinearPCM);
    EXPECT_EQ(format.mFormatFlags, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked);
    EXPECT_EQ(format.mBytesPerFrame, 4u);
    EXPECT_EQ(format.mChannelsPerFrame, 1u);
    EXPECT_EQ(format.mBitsPerChannel, 32u);
    EXPECT_EQ(string_property(chain.tap, kAudioObjectPropertyName), "Tavrel");

    world.macsim({"tap-format", "44100", "2", "1", "int", "big"});
    EXPECT_EQ(world.macsim({"tap-format", "show"}), "44100 2 1 int big --bits 0 --id lpcm\n");
    format = read_format(chain.tap);
    EXPECT_EQ(format.mSampleRate, 44100.0);
    EXPECT_EQ(format.mFormatFlags,
              kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked | kAudioFormatFlagIsBigEndian);
    EXPECT_EQ(format.mBytesPerFrame, 2u);
    EXPECT_EQ(format.mBitsPerChannel, 16u);

    world.macsim({"tap-format", "96000", "8", "1", "int", "--bits", "24", "--id", "aac "});
    format = read_format(chain.tap);
    EXPECT_EQ(format.mFormatID, mac::fourcc("aac "));
    EXPECT_EQ(format.mBitsPerChannel, 24u);

    // A mono mixdown has one channel: neither macsim nor the world library names another.
    const test_support::RunResult stereo = world.macsim_result({"tap-format", "48000", "8", "2", "float"});
    EXPECT_EQ(stereo.status, 2);
    EXPECT_NE(stereo.err.find("CHANNELS must be 1"), std::string::npos) << stereo.err;
    world::TapFormat two;
    two.channels = 2;
    EXPECT_THROW(world::set_tap_format(two), std::invalid_argument);
    EXPECT_EQ(read_format(chain.tap).mChannelsPerFrame, 1u);
}

TEST(ProcessTap, PropertyReadsAnswerLikeAMac) {
    TempWorld world;
    Chain chain({});
    ASSERT_EQ(mac::AudioHardwareCreateProcessTap(chain.description, &chain.tap), noErr);
    const auto object = sim::find_local_object(chain.tap);
    ASSERT_TRUE(object);
    const AudioObjectPropertyAddress format{kAudioTapPropertyFormat, kAudioObjectPropertyScopeGlobal, 0};
    UInt32 size = 0;
    EXPECT_EQ(object->data_size(format, &size), noErr);
    EXPECT_EQ(size, 40u);
    AudioStreamBasicDescription value{};
    size = 39;
    EXPECT_EQ(object->data(format, &size, &value), kAudioHardwareBadPropertySizeError);
    const AudioObjectPropertyAddress unknown{kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal, 0};
    size = sizeof value;
    EXPECT_EQ(object->data(unknown, &size, &value), kAudioHardwareUnknownPropertyError);

    EXPECT_EQ(mac::AudioHardwareDestroyProcessTap(chain.tap), noErr);
    EXPECT_FALSE(sim::find_local_object(chain.tap));
    EXPECT_EQ(mac::AudioHardwareDestroyProcessTap(chain.tap), kAudioHardwareBadObjectError);
    chain.tap = 0;
}

// Before macOS 14.2 there are no process taps: both calls answer unsupported and do
// nothing, as the Mac backend's do behind its availability test.
TEST(ProcessTap, NoTapsBeforeMacOs14_2) {
    TempWorld world("14.1");
    Chain chain({});
    AudioObjectID tap = 0;
    EXPECT_EQ(mac::AudioHardwareCreateProcessTap(chain.description, &tap), kAudioHardwareUnsupportedOperationError);
    EXPECT_EQ(tap, 0u);
    EXPECT_TRUE(live("tap").empty());
    EXPECT_EQ(mac::AudioHardwareDestroyProcessTap(1), kAudioHardwareUnsupportedOperationError);
}

// ---- live objects and the aggregate device -------------------------------------------------------

TEST(ProcessTap, ObjectsAreRecordedAsLiveWhileTheyExist) {
    TempWorld world;
    world.grant_capture();
    const std::uint32_t playing = play_tone(440, 0.2);
    const std::uint32_t silent = world::register_audio_process(::getpid(), {});
    Chain chain({playing, silent});
    chain.build(false);

    const auto taps = live("tap");
    ASSERT_EQ(taps.size(), 1u);
    EXPECT_EQ(taps[0].id, chain.tap);
    EXPECT_EQ(taps[0].owner, ::getpid());
    EXPECT_EQ(taps[0].detail["processes"], world::json({playing, silent}));
    EXPECT_EQ(taps[0].detail["name"], "Tavrel");
    EXPECT_EQ(taps[0].detail["uuid"], chain.description.uuid().UUIDString());
    EXPECT_EQ(taps[0].detail["private"], true);
    EXPECT_EQ(taps[0].detail["exclusive"], false);
    EXPECT_EQ(taps[0].detail["mute"], 0);

    const auto aggregates = live("aggregate");
    ASSERT_EQ(aggregates.size(), 1u);
    EXPECT_EQ(aggregates[0].id, chain.device);
    EXPECT_EQ(aggregates[0].detail["name"], "Tavrel (private)");
    EXPECT_EQ(aggregates[0].detail["uid"], "com.example.agg.1");
    EXPECT_EQ(aggregates[0].detail["tap_uid"], chain.description.uuid().UUIDString());
    EXPECT_EQ(aggregates[0].detail["tap"], chain.tap);
    EXPECT_EQ(aggregates[0].detail["keys"], world::json({"name", "uid", "private", "tapautostart", "taps"}));
    EXPECT_EQ(aggregates[0].detail["private"], true);
    EXPECT_EQ(aggregates[0].detail["tapautostart"], true);
    EXPECT_EQ(aggregates[0].detail["drift"], true);
    EXPECT_EQ(string_property(chain.device, kAudioObjectPropertyName), "Tavrel (private)");
    EXPECT_EQ(string_property(chain.device, kAudioDevicePropertyDeviceUID), "com.example.agg.1");

    const auto procs = live("ioproc");
    ASSERT_EQ(procs.size(), 1u);
    EXPECT_EQ(procs[0].detail["device"], chain.device);
    const std::string pid = std::to_string(::getpid());
    EXPECT_EQ(world.macsim({"live"}), "tap " + std::to_string(chain.tap) + " " + pid + "\naggregate " +
                                          std::to_string(chain.device) + " " + pid + "\nioproc " +
                                          std::to_string(procs[0].id) + " " + pid + "\n");

    EXPECT_EQ(AudioDeviceDestroyIOProcID(chain.device, chain.proc), noErr);
    EXPECT_TRUE(live("ioproc").empty());
    EXPECT_EQ(AudioDeviceDestroyIOProcID(chain.device, chain.proc), kAudioHardwareIllegalOperationError);
    chain.proc = nullptr;
    EXPECT_EQ(AudioHardwareDestroyAggregateDevice(chain.device), noErr);
    EXPECT_TRUE(live("aggregate").empty());
    EXPECT_FALSE(sim::find_local_object(chain.device));
    EXPECT_EQ(AudioHardwareDestroyAggregateDevice(chain.device), kAudioHardwareBadObjectError);
    chain.device = 0;
    EXPECT_EQ(mac::AudioHardwareDestroyProcessTap(chain.tap), noErr);
    chain.tap = 0;
    EXPECT_TRUE(world::live_objects().empty());
    EXPECT_EQ(world.macsim({"live"}), "");
}

// What an owner held when it ended is released with it: not live, kept apart as left
// at exit. A PID that now names another process does not keep them alive.
TEST(ProcessTap, ObjectsOfAnOwnerThatEndedAreReleased) {
    TempWorld world;
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    const std::uint64_t own_start = world::process_start_time(::getpid()).value();
    world::add_live({"tap", 7, gone, {}, 0});
    world::add_live({"queue", 8, ::getpid(), {}, own_start - 1});  // an earlier holder of this PID
    world::add_live({"aggregate", 9, ::getpid(), {}, 0});

    ASSERT_EQ(world::live_objects().size(), 1u);
    EXPECT_EQ(world::live_objects()[0].id, 9u);
    EXPECT_EQ(world::live_objects()[0].owner_start, own_start);
    const std::string pid = std::to_string(::getpid());
    EXPECT_EQ(world.macsim({"live"}), "aggregate 9 " + pid + "\n");
    const std::string left = "tap 7 " + std::to_string(gone) + "\nqueue 8 " + pid + "\n";
    EXPECT_EQ(world.macsim({"live", "--left"}), left);
    // Writing the list sweeps them out of it; they stay on record as left at exit.
    world::remove_live("aggregate", 9);
    EXPECT_TRUE(world::live_objects().empty());
    EXPECT_EQ(world.macsim({"live", "--left"}), left);
}

TEST(ProcessTap, AggregateDeviceNamesItsTapByUuid) {
    TempWorld world;
    Chain chain({});
    ASSERT_EQ(mac::AudioHardwareCreateProcessTap(chain.description, &chain.tap), noErr);
    const std::string uuid = chain.description.uuid().UUIDString();
    AudioObjectID device = 0;

    // A UUID that names no tap of this process.
    const Dictionary stranger = aggregate_description(mac::UUID::create().UUIDString());
    EXPECT_EQ(mac::AudioHardwareCreateAggregateDevice(stranger, &device), kAudioHardwareBadObjectError);

    struct Malformed {
        const char* name;
        Dictionary description;
    };
    const Dictionary no_uid = Dictionary::dictionary(
        {{"name", std::string("x")}, {"taps", *sim::object_for_key(aggregate_description(uuid), "taps")}});
    const std::vector<Malformed> malformed = {
        {"nil", Dictionary()},
        {"no uid", no_uid},
        {"name not text",
         Dictionary::dictionary(
             {{"name", true}, {"uid", std::string("u")}, {"taps", *sim::object_for_key(no_uid, "taps")}})},
        {"no taps", Dictionary::dictionary({{"uid", std::string("u")}})},
        {"taps not a list", Dictionary::dictionary({{"uid", std::string("u")}, {"taps", std::string("x")}})},
        {"tap entry without uid",
         Dictionary::dictionary(
             {{"uid", std::string("u")}, {"taps", Dictionary::Array{Dictionary::dictionary({{"drift", true}})}}})},
        {"private not a flag", Dictionary::dictionary({{"uid", std::string("u")},
                                                       {"private", std::string("yes")},
                                                       {"taps", *sim::object_for_key(no_uid, "taps")}})},
    };
    for (const Malformed& m : malformed)
        EXPECT_EQ(mac::AudioHardwareCreateAggregateDevice(m.description, &device), kAudioHardwareIllegalOperationError)
            << m.name;
    EXPECT_TRUE(live("aggregate").empty());

    // Its own UUID works; a second device with the same UID does not.
    const Dictionary good = aggregate_description(uuid);
    ASSERT_EQ(mac::AudioHardwareCreateAggregateDevice(good, &chain.device), noErr);
    EXPECT_EQ(mac::AudioHardwareCreateAggregateDevice(good, &device), kAudioHardwareIllegalOperationError);
}

TEST(ProcessTap, CreationFaultsFailWithTheirStatus) {
    TempWorld world;
    world.grant_capture();
    struct Case {
        const char* key;
        world::json value;
        OSStatus expected;
        const char* kind;  // what is not recorded
    };
    const std::vector<Case> cases = {
        {"tap_create_status", 1852797029, 1852797029, "tap"},
        {"aggregate_create_status", "!obj", kAudioHardwareBadObjectError, "aggregate"},
        {"ioproc_create_status", -50, -50, "ioproc"},
        {"device_start_status", 560227702, 560227702, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        world::set_fault(c.key, c.value);
        Chain chain({});
        OSStatus status = mac::AudioHardwareCreateProcessTap(chain.description, &chain.tap);
        const Dictionary aggregate = aggregate_description(chain.description.uuid().UUIDString());
        if (status == noErr) status = mac::AudioHardwareCreateAggregateDevice(aggregate, &chain.device);
        if (status == noErr)
            status = AudioDeviceCreateIOProcID(chain.device, &Recorder::proc, chain.recorder.get(), &chain.proc);
        if (status == noErr) status = AudioDeviceStart(chain.device, chain.proc);
        EXPECT_EQ(status, c.expected);
        if (*c.kind != '\0') {
            EXPECT_TRUE(live(c.kind).empty());
        }
        world::clear_fault("");
    }
}

// ---- the I/O procedure ------------------------------------------------------------------------

class IOBlocks : public ::testing::TestWithParam<Format> {};

TEST_P(IOBlocks, CyclesOf512FramesOfTheTapsToneUntilStopped) {
    const Format& f = GetParam();
    TempWorld world;
    world.grant_capture();
    set_format(f);
    Chain chain({play_tone(1000, 0.5)});
    const auto started = std::chrono::steady_clock::now();
    chain.build();
    ASSERT_TRUE(chain.recorder->wait_for(8));
    ASSERT_EQ(AudioDeviceStop(chain.device, chain.proc), noErr);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    const std::size_t calls = chain.recorder->calls.load();
    std::this_thread::sleep_for(80ms);
    EXPECT_EQ(chain.recorder->calls.load(), calls) << "called after the stop returned";
    // A cycle lasts its frames at the rate; never faster (absolute deadlines, no busy loop).
    const double cycle_ns = kCycleFrames * 1e9 / f.rate;
    EXPECT_LE(calls, std::size_t(double(std::chrono::nanoseconds(elapsed).count()) / cycle_ns) + 1);

    const Recorder& r = *chain.recorder;
    for (std::size_t i = 0; i < calls; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(r.buffers[i], 1u);
        ASSERT_EQ(r.sizes[i], kCycleFrames * f.bytes);
        ASSERT_EQ(r.channels[i], 1u);
        ASSERT_EQ(r.sample_times[i], double(i) * kCycleFrames);
        // Three different times: the input's first frame, now at its end, the output a
        // cycle later.
        ASSERT_EQ(r.now_after[i], kCycleFrames);
        ASSERT_EQ(r.output_after[i], 2 * kCycleFrames);
        if (i > 0) {
            ASSERT_NEAR(r.host_times[i] - r.host_times[i - 1], cycle_ns, 2 * kTickNs);
        }
    }
    // One continuous 1 kHz tone at the level registered, across all cycles.
    const auto fit = test_support::fit_tones(decode(r, f), f.rate, {1000});
    EXPECT_NEAR(fit.amplitudes[0], 0.5, 0.01);
    EXPECT_LT(fit.residual_rms, 0.01);
}

INSTANTIATE_TEST_SUITE_P(Formats, IOBlocks,
                         ::testing::Values(Format{"float32_48k", 48000, 4, true},
                                           Format{"s16_big_endian_44k1", 44100, 2, false, true},
                                           Format{"s24_16k", 16000, 3, false}, Format{"s8_8k", 8000, 1, false},
                                           Format{"float64_big_endian_96k", 96000, 8, true, true},
                                           Format{"s64_192k", 192000, 8, false}, Format{"s16_22k05", 22050, 2, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The first call from `from` on whose cycle `is_new` holds; `limit` when none.
template <class Predicate>
std::size_t first_call(std::size_t from, std::size_t limit, Predicate is_new) {
    for (std::size_t i = from; i < limit; ++i)
        if (is_new(i)) return i;
    return limit;
}

TEST(IOProc, ATapFormatChangeReachesTheAudioAtOnce) {
    TempWorld world;
    world.grant_capture();
    Chain chain({play_tone(1000, 0.5)});
    chain.build();
    Recorder& r = *chain.recorder;
    ASSERT_TRUE(r.wait_for(4));
    world.macsim({"tap-format", "48000", "2", "1", "int", "big"});
    const std::size_t changed_at = r.calls.load();
    ASSERT_TRUE(r.wait_for(changed_at + 25));
    ASSERT_EQ(AudioDeviceStop(chain.device, chain.proc), noErr);
    const std::size_t calls = r.calls.load();

    const std::size_t k = first_call(0, calls, [&](std::size_t i) { return r.sizes[i] == kCycleFrames * 2; });
    ASSERT_LT(k, calls) << "the audio never took the new layout";
    // A few cycles after the world changed (it is read every 20 ms), long before a
    // tool's next check could see the new format.
    EXPECT_LE(k, changed_at + 10);
    for (std::size_t i = 0; i < calls; ++i) ASSERT_EQ(r.sizes[i], kCycleFrames * (i < k ? 4u : 2u)) << i;
    // One tone, unbroken: the same sound goes on in the new layout.
    std::vector<double> samples = decode(r.bytes_of(0, k), {"", 48000, 4, true});
    const std::vector<double> after = decode(r.bytes_of(k, calls), {"", 48000, 2, false, true});
    samples.insert(samples.end(), after.begin(), after.end());
    const auto fit = test_support::fit_tones(samples, 48000, {1000});
    EXPECT_NEAR(fit.amplitudes[0], 0.5, 0.01);
    EXPECT_LT(fit.residual_rms, 0.001);
}

// What the device's nominal rate reads and the rate its frames come at, while the
// output runs at 96 kHz, then 44.1 kHz, then follows the tap (48 kHz); the tap declares
// 48 kHz throughout.
struct DeviceRateCase {
    const char* os;
    double nominal[3];  // what kAudioDevicePropertyNominalSampleRate reads at each stage
};

class DeviceRate : public ::testing::TestWithParam<DeviceRateCase> {};

TEST_P(DeviceRate, FramesComeAtTheOutputsRateWhileTheTapDeclaresItsOwn) {
    const DeviceRateCase& c = GetParam();
    TempWorld world(c.os);
    world.grant_capture();
    world.macsim({"device-rate", "96000"});
    EXPECT_EQ(world.macsim({"device-rate", "show"}), "96000\n");
    Chain chain({play_tone(1000, 0.5)});
    chain.build();
    EXPECT_EQ(read_property<Float64>(chain.device, kAudioDevicePropertyNominalSampleRate), c.nominal[0]);
    EXPECT_EQ(read_property<UInt32>(chain.device, kAudioDevicePropertyBufferFrameSize), kCycleFrames);
    EXPECT_EQ(read_format(chain.tap).mSampleRate, 48000.0);
    Recorder& r = *chain.recorder;
    ASSERT_TRUE(r.wait_for(10));

    // Changed in place while it runs: the frames follow, the tap's declared format does not.
    world.macsim({"device-rate", "44100"});
    EXPECT_EQ(read_property<Float64>(chain.device, kAudioDevicePropertyNominalSampleRate), c.nominal[1]);
    EXPECT_EQ(read_format(chain.tap).mSampleRate, 48000.0);
    const std::size_t changed_at = r.calls.load();
    ASSERT_TRUE(r.wait_for(changed_at + 15));
    ASSERT_EQ(AudioDeviceStop(chain.device, chain.proc), noErr);
    const std::size_t calls = r.calls.load();

    // A cycle lasts 512 frames at the rate it ran at.
    const auto lasts = [&](std::size_t i, double rate) {
        return std::fabs(r.host_times[i + 1] - r.host_times[i] - kCycleFrames * 1e9 / rate) < 2 * kTickNs;
    };
    const std::size_t k = first_call(0, calls - 1, [&](std::size_t i) { return lasts(i, 44100); });
    ASSERT_LT(k, calls - 1) << "the device never took the new rate";
    EXPECT_LE(k, changed_at + 10);
    for (std::size_t i = 0; i + 1 < calls; ++i) ASSERT_TRUE(lasts(i, i < k ? 96000 : 44100)) << i;
    for (const auto& [from, to, rate] : {std::tuple{std::size_t{0}, k, 96000.0}, std::tuple{k, calls, 44100.0}}) {
        SCOPED_TRACE(rate);
        const auto fit = test_support::fit_tones(decode(r.bytes_of(from, to), {"", rate, 4, true}), rate, {1000});
        EXPECT_NEAR(fit.amplitudes[0], 0.5, 0.01);
        EXPECT_LT(fit.residual_rms, 0.001);
    }

    world.macsim({"device-rate", "follow"});
    EXPECT_EQ(world.macsim({"device-rate", "show"}), "follow\n");
    EXPECT_EQ(read_property<Float64>(chain.device, kAudioDevicePropertyNominalSampleRate), c.nominal[2]);
    EXPECT_EQ(world.macsim_result({"device-rate", "500"}).status, 2);
}

// From macOS 15 the device follows the output; on 14 it reads what its tap declares.
INSTANTIATE_TEST_SUITE_P(Versions, DeviceRate,
                         ::testing::Values(DeviceRateCase{"15.0", {96000, 44100, 48000}},
                                           DeviceRateCase{"14.5", {48000, 48000, 48000}}),
                         [](const auto& info) {
                             return std::string("macOS") + (info.param.os[1] == '5' ? "15" : "14");
                         });

// A client sets the device's rate (Chromium does): from macOS 15 the tap resamples to
// it; on 14 the frames go on coming at the output's rate whatever the device reads.
TEST(IOProc, ASetRateIsTheFramesRateFrom15On) {
    for (const char* os : {"15.0", "14.5"}) {
        SCOPED_TRACE(os);
        TempWorld world(os);
        world.grant_capture();
        world.macsim({"device-rate", "96000"});
        Chain chain({play_tone(1000, 0.5)});
        chain.build(false);
        const AudioObjectPropertyAddress rate{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal,
                                              kAudioObjectPropertyElementMain};
        const Float64 too_high = 2e6;
        EXPECT_EQ(AudioObjectSetPropertyData(chain.device, &rate, 0, nullptr, sizeof too_high, &too_high),
                  kAudioDeviceUnsupportedFormatError);
        const Float64 wanted = 44100;
        EXPECT_EQ(AudioObjectSetPropertyData(chain.device, &rate, 0, nullptr, 4, &wanted),
                  kAudioHardwareBadPropertySizeError);
        ASSERT_EQ(AudioObjectSetPropertyData(chain.device, &rate, 0, nullptr, sizeof wanted, &wanted), noErr);
        EXPECT_EQ(AudioObjectSetPropertyData(chain.tap, &rate, 0, nullptr, sizeof wanted, &wanted),
                  kAudioHardwareUnknownPropertyError);
        EXPECT_EQ(read_property<Float64>(chain.device, kAudioDevicePropertyNominalSampleRate), 44100.0);
        ASSERT_EQ(AudioDeviceStart(chain.device, chain.proc), noErr);
        Recorder& r = *chain.recorder;
        ASSERT_TRUE(r.wait_for(10));
        ASSERT_EQ(AudioDeviceStop(chain.device, chain.proc), noErr);
        const double frames = std::string(os) == "15.0" ? 44100 : 96000;
        EXPECT_NEAR(r.host_times[9] - r.host_times[0], 9 * kCycleFrames * 1e9 / frames, 2 * kTickNs);
    }
}

// The system tells listeners of the tap's format and of the device's and the output's
// rates when they change, before anything of the new kind is delivered.
TEST(IOProc, ListenersHearAChangeBeforeItsAudio) {
    TempWorld world("15.0");
    world.grant_capture();
    const AudioObjectID output = world.add_default_output();
    Chain chain({play_tone(1000, 0.5)});
    chain.build();
    Recorder& r = *chain.recorder;
    ASSERT_TRUE(r.wait_for(5));
    struct Heard {
        std::atomic<std::size_t> at{0};  // the calls made when it was heard; 0: not yet
    };
    const auto listen = [&](AudioObjectID object, AudioObjectPropertySelector selector, Heard& heard) {
        const AudioObjectPropertyAddress where{selector, kAudioObjectPropertyScopeGlobal,
                                               kAudioObjectPropertyElementMain};
        const auto block = mac::PropertyListenerBlock::make(
            [&](UInt32, const AudioObjectPropertyAddress*) { heard.at.store(r.calls.load()); });
        EXPECT_EQ(mac::AudioObjectAddPropertyListenerBlock(object, &where, block), noErr);
        return std::pair{where, block};
    };
    Heard format, rate, output_rate;
    const auto on_format = listen(chain.tap, kAudioTapPropertyFormat, format);
    const auto on_rate = listen(chain.device, kAudioDevicePropertyNominalSampleRate, rate);
    const auto on_output = listen(output, kAudioDevicePropertyNominalSampleRate, output_rate);

    world.macsim({"tap-format", "48000", "2", "1", "int"});
    ASSERT_TRUE(test_support::wait_until([&] { return format.at.load() != 0; }, 1s, 2ms));
    EXPECT_EQ(rate.at.load(), 0u);
    world.macsim({"device-rate", "44100"});
    ASSERT_TRUE(test_support::wait_until([&] { return rate.at.load() != 0; }, 1s, 2ms));
    // The output's listener is told from the same change, a moment after the device's.
    EXPECT_TRUE(test_support::wait_until([&] { return output_rate.at.load() != 0; }, 1s, 2ms));
    ASSERT_TRUE(r.wait_for(rate.at.load() + 5));
    ASSERT_EQ(AudioDeviceStop(chain.device, chain.proc), noErr);
    // Every call before the notice was of the old kind.
    for (std::size_t i = 0; i < format.at.load(); ++i) ASSERT_EQ(r.sizes[i], kCycleFrames * 4) << i;
    for (std::size_t i = 0; i + 1 < rate.at.load(); ++i)
        ASSERT_NEAR(r.host_times[i + 1] - r.host_times[i], kCycleFrames * 1e9 / 48000, 2 * kTickNs) << i;

    // A removed block is not called again.
    EXPECT_EQ(mac::AudioObjectRemovePropertyListenerBlock(chain.tap, &on_format.first, on_format.second),
              noErr);
    EXPECT_EQ(mac::AudioObjectRemovePropertyListenerBlock(chain.tap, &on_format.first, on_format.second),
              kAudioHardwareIllegalOperationError);
    mac::AudioObjectRemovePropertyListenerBlock(chain.device, &on_rate.first, on_rate.second);
    mac::AudioObjectRemovePropertyListenerBlock(output, &on_output.first, on_output.second);
}

struct AutoStartCase {
    const char* name;
    bool key;       // the device is made with the tap auto-start key
    bool world_on;  // the world keeps auto-start's dormancy
    bool waits;     // no call before the tapped output runs
};

class AutoStart : public ::testing::TestWithParam<AutoStartCase> {};

// The tapped process is connected and silent, its output stopped; 300 ms in, its output
// starts, still silent (a muted call).
TEST_P(AutoStart, WaitsForRunningOutputOnlyWithTheKeyThenRunsThroughSilence) {
    const AutoStartCase& c = GetParam();
    TempWorld world;
    world.grant_capture();
    if (!c.world_on) world.macsim({"tap-autostart", "off"});
    EXPECT_EQ(world.macsim({"tap-autostart", "show"}), c.world_on ? "on\n" : "off\n");
    Chain chain({world::register_audio_process(::getpid(), {}, {false})});
    chain.build(true, c.key);
    Recorder& r = *chain.recorder;
    std::this_thread::sleep_for(300ms);
    const double output_started = double(test_support::steady_ns());
    EXPECT_EQ(r.calls.load() == 0, c.waits);
    ASSERT_TRUE(world::set_output_running(::getpid(), true));

    ASSERT_TRUE(r.wait_for(r.calls.load() + 30));
    ASSERT_EQ(AudioDeviceStop(chain.device, chain.proc), noErr);
    const std::size_t calls = r.calls.load();
    if (c.waits) {
        // Called from the cycle after the output started (the device looks every 100 ms).
        EXPECT_GT(r.host_times[0], output_started - 2e7);
        EXPECT_LT(r.host_times[0], output_started + 2e8);
    }
    const double cycle_ns = kCycleFrames * 1e9 / 48000;
    for (std::size_t i = 1; i < calls; ++i) ASSERT_NEAR(r.host_times[i] - r.host_times[i - 1], cycle_ns, 2 * kTickNs);
    EXPECT_EQ(test_support::rms(decode(r, {"", 48000, 4, true})), 0.0);
}

INSTANTIATE_TEST_SUITE_P(Cases, AutoStart,
                         ::testing::Values(AutoStartCase{"WithTheKey", true, true, true},
                                           AutoStartCase{"WithoutTheKey", false, true, false},
                                           AutoStartCase{"WorldRunsAtOnce", true, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A process playing a silent file runs its output: the device runs at once, with zeros.
TEST(IOProc, ASilentFileRunsTheDeviceAtOnce) {
    TempWorld world;
    world.grant_capture();
    const std::string wav = world.root() + "/silence.wav";
    world::write_wav(wav, std::vector<std::int16_t>(16000, 0), 16000);
    Chain chain({world::register_audio_process(::getpid(), {0, wav, 1.0})});
    chain.build();
    ASSERT_TRUE(chain.recorder->wait_for(10, 1s));
    ASSERT_EQ(AudioDeviceStop(chain.device, chain.proc), noErr);
    EXPECT_EQ(test_support::rms(decode(*chain.recorder, {"", 48000, 4, true})), 0.0);
}

// Starting succeeds and nothing is ever called: a device the system cannot clock, or a
// tap that names a process which stalls taps.
TEST(IOProc, ADeviceThatNeverRuns) {
    TempWorld world;
    world.grant_capture();
    const std::uint32_t tone = play_tone(1000, 0.5);
    for (const char* cause : {"fault", "helper"}) {
        SCOPED_TRACE(cause);
        std::vector<AudioObjectID> processes{tone};
        if (std::string(cause) == "fault")
            world::set_fault("io_never_runs", true);
        else
            processes.push_back(world::register_audio_process(::getpid(), {}, {std::nullopt, true}));
        Chain chain(processes);
        chain.build();
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(chain.recorder->calls.load(), 0u);
        world::clear_fault("");
    }
}

TEST(IOProc, TappedProcessesMixAndOthersAreNotHeard) {
    TempWorld world;
    world.grant_capture();
    const std::uint32_t first = play_tone(1000, 0.25);
    const std::uint32_t second = play_tone(2500, 0.1);
    play_tone(4000, 0.3);  // not tapped
    // A client that plays nothing adds nothing.
    Chain chain({first, second, world::register_audio_process(::getpid(), {})});
    chain.build();
    ASSERT_TRUE(chain.recorder->wait_for(20));
    ASSERT_EQ(AudioDeviceStop(chain.device, chain.proc), noErr);
    const Format f{"", 48000, 4, true};
    const auto fit = test_support::fit_tones(decode(*chain.recorder, f), 48000, {1000, 2500, 4000});
    EXPECT_NEAR(fit.amplitudes[0], 0.25, 0.005);
    EXPECT_NEAR(fit.amplitudes[1], 0.1, 0.005);
    EXPECT_LT(fit.amplitudes[2], 0.001);
    EXPECT_LT(fit.residual_rms, 0.001);
}

// A process that ended between the list and the tap is gone: the tap is refused, as an
// ID that never named a process is.
TEST(ProcessTap, OfAProcessThatHasEndedIsRefused) {
    TempWorld world;
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    const std::uint32_t playing = play_tone(440, 0.2);
    const std::uint32_t ended = world::register_audio_process(gone, {440});
    ::waitpid(gone, nullptr, 0);
    for (const std::vector<AudioObjectID>& processes :
         {std::vector<AudioObjectID>{playing, ended}, std::vector<AudioObjectID>{playing, 99999}}) {
        Chain chain(processes);
        EXPECT_EQ(mac::AudioHardwareCreateProcessTap(chain.description, &chain.tap), kAudioHardwareBadObjectError);
    }
    EXPECT_TRUE(live("tap").empty());
    // In the moment before the system notices the exit, the object is still there.
    world::set_fault("process_objects_linger", true);
    Chain lingering({playing, ended});
    EXPECT_EQ(mac::AudioHardwareCreateProcessTap(lingering.description, &lingering.tap), noErr);
}

// A tapped process that ends is dropped from the tap: from then on it adds silence,
// while the others play on.
TEST(IOProc, ATappedProcessThatEndsFallsSilent) {
    TempWorld world;
    world.grant_capture();
    int hold[2];
    ASSERT_EQ(::pipe(hold), 0);
    const pid_t helper = ::fork();
    if (helper == 0) {
        ::close(hold[1]);
        char byte;
        (void)!::read(hold[0], &byte, 1);  // lives until killed
        ::_exit(0);
    }
    ASSERT_GT(helper, 0);
    ::close(hold[0]);
    const std::uint32_t stays = play_tone(1000, 0.25);
    const std::uint32_t ends = world::register_audio_process(helper, {2500, "", 0.1, test_support::steady_ns()});
    Chain chain({stays, ends});
    chain.build();
    ASSERT_TRUE(chain.recorder->wait_for(20));
    ::kill(helper, SIGKILL);
    ::waitpid(helper, nullptr, 0);
    ::close(hold[1]);
    const std::size_t ended_at = chain.recorder->calls.load();
    // Noticed within a tenth of a second (ten cycles); two seconds leave room for a
    // loaded machine, a sanitizer's included.
    ASSERT_TRUE(chain.recorder->wait_for(ended_at + 200, 10s));
    ASSERT_EQ(AudioDeviceStop(chain.device, chain.proc), noErr);

    const Format f{"", 48000, 4, true};
    const std::vector<double> samples = decode(*chain.recorder, f);
    const auto cycles = [&](std::size_t from, std::size_t to) {
        return std::vector<double>(samples.begin() + std::ptrdiff_t(from * kCycleFrames),
                                   samples.begin() + std::ptrdiff_t(to * kCycleFrames));
    };
    const auto before = test_support::fit_tones(cycles(0, 20), 48000, {1000, 2500});
    EXPECT_NEAR(before.amplitudes[0], 0.25, 0.005);
    EXPECT_NEAR(before.amplitudes[1], 0.1, 0.005);
    const auto after = test_support::fit_tones(cycles(ended_at + 180, ended_at + 200), 48000, {1000, 2500});
    EXPECT_NEAR(after.amplitudes[0], 0.25, 0.005);
    EXPECT_LT(after.amplitudes[1], 0.001);
    EXPECT_LT(after.residual_rms, 0.001);
}

TEST(IOProc, SoundIsWhatPlaysNowNotWhatPlayedBeforeTheTap) {
    TempWorld world;
    world.grant_capture();
    // Four seconds of WAV: one second of 1 kHz, then 2 kHz. The process began playing
    // 1.5 s ago, so the tap hears the 2 kHz part; a process that starts in 10 s is silent.
    const std::uint32_t rate = 16000;
    std::vector<std::int16_t> samples(4 * rate);
    for (std::size_t n = 0; n < samples.size(); ++n) {
        const double hz = n < rate ? 1000 : 2000;
        samples[n] = static_cast<std::int16_t>(std::lround(16384 * std::sin(2 * M_PI * hz * double(n) / rate)));
    }
    const std::string wav = world.root() + "/voice.wav";
    world::write_wav(wav, samples, rate);
    const std::uint32_t voice =
        world::register_audio_process(::getpid(), {0, wav, 0.8, test_support::steady_ns() - 1'500'000'000});
    const std::uint32_t later = play_tone(3000, 0.5, test_support::steady_ns() + 10'000'000'000);

    Chain chain({voice, later});
    chain.build();
    ASSERT_TRUE(chain.recorder->wait_for(20));
    ASSERT_EQ(AudioDeviceStop(chain.device, chain.proc), noErr);
    const auto fit = test_support::fit_tones(decode(*chain.recorder, {"", 48000, 4, true}), 48000, {1000, 2000, 3000});
    EXPECT_LT(fit.amplitudes[0], 0.01);
    // Linear interpolation from 16 kHz loses a little at 2 kHz.
    EXPECT_NEAR(fit.amplitudes[1], 0.4, 0.04);
    EXPECT_LT(fit.amplitudes[2], 0.001);
}

TEST(IOProc, FaultedBlocksComeMalformedOnce) {
    TempWorld world;
    world.grant_capture();
    world::set_fault("io_two_buffers", 3);
    world::set_fault("io_partial_frame", 5);
    Chain chain({play_tone(1000, 0.5)});
    chain.build();
    ASSERT_TRUE(chain.recorder->wait_for(8));
    ASSERT_EQ(AudioDeviceStop(chain.device, chain.proc), noErr);
    const Recorder& r = *chain.recorder;
    for (std::size_t i = 0; i < 8; ++i) {
        const std::size_t block = i + 1;
        EXPECT_EQ(r.buffers[i], block == 3 ? 2u : 1u) << "block " << block;
        // Two buffers still carry the whole block between them.
        EXPECT_EQ(r.sizes[i], block == 5 ? kCycleFrames * 4 - 1 : kCycleFrames * 4) << "block " << block;
    }
}

TEST(IOProc, DestroyingTheDeviceStopsItsProcedure) {
    TempWorld world;
    world.grant_capture();
    Chain chain({play_tone(1000, 0.5)});
    chain.build();
    ASSERT_TRUE(chain.recorder->wait_for(2));
    ASSERT_EQ(AudioHardwareDestroyAggregateDevice(chain.device), noErr);
    const std::size_t calls = chain.recorder->calls.load();
    std::this_thread::sleep_for(40ms);
    EXPECT_EQ(chain.recorder->calls.load(), calls);
    EXPECT_TRUE(live("ioproc").empty());
    EXPECT_EQ(AudioDeviceStop(chain.device, chain.proc), kAudioHardwareBadDeviceError);
    EXPECT_EQ(AudioDeviceDestroyIOProcID(chain.device, chain.proc), kAudioHardwareBadDeviceError);
    chain.proc = nullptr;
    chain.device = 0;

    // Stopping and destroying a procedure that was never started is harmless; a
    // procedure on a device that does not exist cannot be made.
    AudioDeviceIOProcID proc = nullptr;
    EXPECT_EQ(AudioDeviceCreateIOProcID(12345, &Recorder::proc, nullptr, &proc), kAudioHardwareBadDeviceError);
}

// ---- the audio-capture permission ---------------------------------------------------------------

// The loudest sample of each recorded block of 48 kHz float mono.
std::vector<float> block_peaks(const Recorder& recorder) {
    constexpr std::size_t kBlock = kCycleFrames * 4;
    std::vector<float> peaks;
    for (std::size_t start = 0; start + kBlock <= recorder.used; start += kBlock) {
        float peak = 0;
        for (std::size_t n = start; n < start + kBlock; n += 4) {
            float sample;
            std::memcpy(&sample, &recorder.bytes[n], 4);
            peak = std::max(peak, std::fabs(sample));
        }
        peaks.push_back(peak);
    }
    return peaks;
}

void set_capture_status(const std::string& status) {
    world::Privacy privacy = world::privacy();
    privacy.status = status;
    world::save_privacy(privacy);
}

// Made, started and called on time like any other, with nothing but zeros; a decision
// already taken shows no prompt.
TEST(CapturePermission, WithoutTheGrantEveryBlockIsZero) {
    sim::forget_consent_prompt();
    TempWorld world;
    world.macsim({"tcc", "status", "denied"});
    Chain chain({play_tone(1000, 0.5)});
    chain.build();
    ASSERT_TRUE(chain.recorder->wait_for(20));
    ASSERT_EQ(AudioDeviceStop(chain.device, chain.proc), noErr);
    for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(chain.recorder->sizes[i], kCycleFrames * 4) << i;
    for (const float peak : block_peaks(*chain.recorder)) ASSERT_EQ(peak, 0.0f);
    EXPECT_EQ(world::privacy().requests, 0);
}

TEST(CapturePermission, ARunningProcedureFollowsTheDecision) {
    TempWorld world;
    world.grant_capture();
    Chain chain({play_tone(1000, 0.5)});
    chain.build();
    ASSERT_TRUE(chain.recorder->wait_for(10));
    set_capture_status("denied");
    const std::size_t revoked = chain.recorder->calls.load();
    ASSERT_TRUE(chain.recorder->wait_for(revoked + 60));
    set_capture_status("granted");
    const std::size_t granted = chain.recorder->calls.load();
    ASSERT_TRUE(chain.recorder->wait_for(granted + 60));
    ASSERT_EQ(AudioDeviceStop(chain.device, chain.proc), noErr);

    // A change is seen within one refresh (under ten cycles); forty leave room for a loaded machine.
    const std::vector<float> peaks = block_peaks(*chain.recorder);
    ASSERT_GE(peaks.size(), granted + 60);
    for (std::size_t i = 0; i < 10; ++i) EXPECT_NEAR(peaks[i], 0.5, 0.01) << i;
    for (std::size_t i = revoked + 40; i < granted; ++i) EXPECT_EQ(peaks[i], 0.0f) << i;
    for (std::size_t i = granted + 40; i < peaks.size(); ++i) EXPECT_NEAR(peaks[i], 0.5, 0.01) << i;
}

// The tap and the aggregate device of `chain`, without a procedure yet.
void make_device(Chain& chain) {
    ASSERT_EQ(mac::AudioHardwareCreateProcessTap(chain.description, &chain.tap), noErr);
    const Dictionary aggregate = aggregate_description(chain.description.uuid().UUIDString());
    ASSERT_EQ(mac::AudioHardwareCreateAggregateDevice(aggregate, &chain.device), noErr);
}

// Each test of the prompt is a process that has not made an I/O procedure yet, and
// leaves the next test the same.
class ConsentPrompt : public testing::Test {
protected:
    void SetUp() override { sim::forget_consent_prompt(); }
    void TearDown() override { sim::forget_consent_prompt(); }
};

TEST_F(ConsentPrompt, TheFirstProcedureOfAProcessWaitsForTheAnswerAndRecordsIt) {
    const std::pair<const char*, const char*> cases[] = {{"allow", "granted"}, {"deny", "denied"}};
    for (const auto& [answer, decision] : cases) {
        SCOPED_TRACE(answer);
        sim::forget_consent_prompt();
        TempWorld world;
        world.macsim({"tcc", "answer", answer});
        world.macsim({"tcc", "prompt-delay", "200"});
        Chain chain({play_tone(1000, 0.5)});
        make_device(chain);
        const auto asked = std::chrono::steady_clock::now();
        ASSERT_EQ(AudioDeviceCreateIOProcID(chain.device, &Recorder::proc, chain.recorder.get(), &chain.proc), noErr);
        EXPECT_GE(std::chrono::steady_clock::now() - asked, 200ms) << "answered before the user could";
        EXPECT_EQ(world::privacy().status, decision);
        EXPECT_EQ(world::privacy().requests, 1);

        // Later procedures of the process are never prompted, whatever the decision is then.
        set_capture_status("undecided");
        AudioDeviceIOProcID second = nullptr;
        ASSERT_EQ(AudioDeviceCreateIOProcID(chain.device, &Recorder::proc, chain.recorder.get(), &second), noErr);
        EXPECT_EQ(AudioDeviceDestroyIOProcID(chain.device, second), noErr);
        EXPECT_EQ(world::privacy().requests, 1);
        EXPECT_EQ(world::privacy().status, "undecided");
    }
}

TEST_F(ConsentPrompt, AnUnansweredPromptBlocksUntilTheUserAnswers) {
    TempWorld world;  // undecided, and nobody answers yet
    Chain chain({});
    make_device(chain);
    std::atomic<bool> returned{false};
    OSStatus status = -1;
    std::thread creating([&] {
        status = AudioDeviceCreateIOProcID(chain.device, &Recorder::proc, chain.recorder.get(), &chain.proc);
        returned.store(true);
    });
    for (int i = 0; i < 500 && world::privacy().requests == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(world::privacy().requests, 1) << "the prompt was not shown";
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(returned.load());
    // Other control calls go on meanwhile.
    EXPECT_EQ(AudioDeviceStart(chain.device, nullptr), noErr);

    world.macsim({"tcc", "answer", "allow"});
    creating.join();
    EXPECT_EQ(status, noErr);
    EXPECT_EQ(world::privacy().status, "granted");
    EXPECT_EQ(world::privacy().requests, 1);
}

}  // namespace
