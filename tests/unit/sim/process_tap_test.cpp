// The stand-in's process taps, aggregate devices and I/O procedures, in-process on a
// world of each test's own.
#include <gtest/gtest.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/api/CATapDescription.h"
#include "platform/api/CoreAudio.h"
#include "platform/sim/cf.h"
#include "platform/sim/consent.h"
#include "platform/sim/objects.h"
#include "platform/sim/world/wav.h"
#include "platform/sim/world/world.h"
#include "tests/support/deadline.h"
#include "tests/support/live_objects.h"
#include "tests/support/temp_world.h"
#include "tests/support/tone_fit.h"

namespace {

using namespace std::chrono_literals;
using test_support::live;
using test_support::steady_ns;
using test_support::TempWorld;

std::uint32_t play_tone(double hz, double level, std::int64_t epoch_ns = steady_ns()) {
    return world::register_audio_process(::getpid(), {hz, "", level, epoch_ns});
}

mac::TapDescription description_of(const std::vector<AudioObjectID>& processes) {
    const mac::TapDescription description = mac::TapDescription::initMonoMixdownOfProcesses(processes);
    description.setPrivate(true);
    description.setExclusive(false);
    description.setMuteBehavior(mac::CATapUnmuted);
    description.setName("Tavrel");
    return description;
}

using mac::Dictionary;

Dictionary aggregate_description(const std::string& tap_uid, const std::string& uid = "com.example.agg.1") {
    return Dictionary::dictionary(
        {{"name", std::string("Tavrel (private)")},
         {"uid", uid},
         {"private", true},
         {"tapautostart", true},
         {"taps", Dictionary::Array{Dictionary::dictionary({{"uid", tap_uid}, {"drift", true}})}}});
}

// Everything an I/O procedure was handed, kept in memory allocated up front. The I/O
// thread writes; the test reads `calls` while it runs and the rest after the stop.
struct Recorder {
    static constexpr std::size_t kCalls = 4000;
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(std::size_t(16) << 20);
    std::size_t used = 0;
    std::array<UInt32, kCalls> buffers{};
    std::array<UInt32, kCalls> sizes{};
    std::array<UInt32, kCalls> channels{};
    std::array<double, kCalls> sample_times{};
    std::array<UInt64, kCalls> host_times{};
    std::atomic<std::size_t> calls{0};

    static OSStatus proc(AudioObjectID, const AudioTimeStamp* now, const AudioBufferList* input, const AudioTimeStamp*,
                         AudioBufferList*, const AudioTimeStamp*, void* client) {
        auto* self = static_cast<Recorder*>(client);
        const std::size_t n = self->calls.load(std::memory_order_relaxed);
        if (n == kCalls) return noErr;
        self->buffers[n] = input->mNumberBuffers;
        UInt32 total = 0;
        const AudioBuffer* list = input->mBuffers;  // mNumberBuffers entries
        for (UInt32 b = 0; b < input->mNumberBuffers; ++b) {
            const AudioBuffer& buffer = list[b];
            total += buffer.mDataByteSize;
            if (self->used + buffer.mDataByteSize <= self->bytes.size()) {
                std::memcpy(self->bytes.data() + self->used, buffer.mData, buffer.mDataByteSize);
                self->used += buffer.mDataByteSize;
            }
        }
        self->sizes[n] = total;
        self->channels[n] = input->mBuffers[0].mNumberChannels;
        self->sample_times[n] = now->mSampleTime;
        self->host_times[n] = now->mHostTime;
        self->calls.store(n + 1, std::memory_order_release);
        return noErr;
    }

    bool wait_for(std::size_t count) const {
        return test_support::wait_until([&] { return calls.load(std::memory_order_acquire) >= count; }, 5s, 2ms);
    }
};

// A tap, an aggregate device on it and an I/O procedure, made in that order and torn
// down in reverse whatever a test leaves.
struct Chain {
    mac::TapDescription description;
    AudioObjectID tap = 0;
    AudioObjectID device = 0;
    AudioDeviceIOProcID proc = nullptr;
    std::unique_ptr<Recorder> recorder = std::make_unique<Recorder>();

    explicit Chain(std::vector<AudioObjectID> processes) : description(description_of(processes)) {}

    void build(bool start = true) {
        ASSERT_EQ(mac::AudioHardwareCreateProcessTap(description, &tap), noErr);
        const Dictionary aggregate = aggregate_description(description.uuid().UUIDString());
        ASSERT_EQ(mac::AudioHardwareCreateAggregateDevice(aggregate, &device), noErr);
        ASSERT_EQ(AudioDeviceCreateIOProcID(device, &Recorder::proc, recorder.get(), &proc), noErr);
        if (start) {
            ASSERT_EQ(AudioDeviceStart(device, proc), noErr);
        }
    }

    ~Chain() {
        if (proc != nullptr) {
            AudioDeviceStop(device, proc);
            AudioDeviceDestroyIOProcID(device, proc);
        }
        if (device != 0) AudioHardwareDestroyAggregateDevice(device);
        if (tap != 0) AudioHardwareDestroyProcessTap(tap);
    }
};

AudioStreamBasicDescription read_format(AudioObjectID tap) {
    AudioStreamBasicDescription format{};
    const auto object = sim::find_local_object(tap);
    EXPECT_TRUE(object);
    if (!object) return format;
    UInt32 size = sizeof format;
    const AudioObjectPropertyAddress address{kAudioTapPropertyFormat, kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
    EXPECT_EQ(object->data(address, &size, &format), noErr);
    EXPECT_EQ(size, 40u);
    return format;
}

std::string string_property(AudioObjectID id, AudioObjectPropertySelector selector) {
    const auto object = sim::find_local_object(id);
    if (!object) return "<no object>";
    CFStringRef value = nullptr;
    UInt32 size = sizeof value;
    const AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
    if (object->data(address, &size, &value) != noErr || value == nullptr) return "<no value>";
    std::string text;
    sim::cfstring_utf8(value, &text);
    CFRelease(value);
    return text;
}

struct Format {
    const char* name;
    double rate;
    UInt32 bytes;
    UInt32 channels;
    bool is_float;
    bool big_endian = false;
};

void set_format(const Format& f) {
    world::TapFormat format;
    format.sample_rate = f.rate;
    format.bytes_per_frame = f.bytes;
    format.channels = f.channels;
    format.is_float = f.is_float;
    format.big_endian = f.big_endian;
    format.bits = 0;
    world::set_tap_format(format);
}

// The first channel of the recorded bytes, decoded without the stand-in's own code.
std::vector<double> decode(const Recorder& recorder, const Format& f) {
    const UInt32 width = f.bytes / f.channels;
    std::vector<double> samples;
    for (std::size_t offset = 0; offset + f.bytes <= recorder.used; offset += f.bytes) {
        std::uint64_t raw = 0;
        for (UInt32 i = 0; i < width; ++i)
            raw |= std::uint64_t(recorder.bytes[offset + i]) << (8 * (f.big_endian ? width - 1 - i : i));
        if (f.is_float) {
            samples.push_back(width == 4 ? double(std::bit_cast<float>(std::uint32_t(raw)))
                                         : std::bit_cast<double>(raw));
        } else {
            const int shift = 64 - int(8 * width);
            const std::int64_t value = static_cast<std::int64_t>(raw << shift) >> shift;
            samples.push_back(std::ldexp(double(value), -int(8 * width - 1)));
        }
    }
    return samples;
}

// ---- the tap object -----------------------------------------------------------------------

TEST(ProcessTap, FormatFollowsTheWorldWhileTheTapExistsButItsAudioKeepsTheFirst) {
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

    world.macsim({"tap-format", "96000", "8", "2", "int", "--bits", "24", "--id", "aac "});
    format = read_format(chain.tap);
    EXPECT_EQ(format.mFormatID, mac::fourcc("aac "));
    EXPECT_EQ(format.mChannelsPerFrame, 2u);
    EXPECT_EQ(format.mBitsPerChannel, 24u);

    // The audio comes in the format of the tap's creation: 480 frames of 4 bytes.
    const Dictionary aggregate = aggregate_description(chain.description.uuid().UUIDString());
    ASSERT_EQ(mac::AudioHardwareCreateAggregateDevice(aggregate, &chain.device), noErr);
    ASSERT_EQ(AudioDeviceCreateIOProcID(chain.device, &Recorder::proc, chain.recorder.get(), &chain.proc), noErr);
    ASSERT_EQ(AudioDeviceStart(chain.device, chain.proc), noErr);
    ASSERT_TRUE(chain.recorder->wait_for(2));
    ASSERT_EQ(AudioDeviceStop(chain.device, chain.proc), noErr);
    EXPECT_EQ(chain.recorder->sizes[0], 480u * 4);
    EXPECT_EQ(chain.recorder->channels[0], 1u);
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

    EXPECT_EQ(AudioHardwareDestroyProcessTap(chain.tap), noErr);
    EXPECT_FALSE(sim::find_local_object(chain.tap));
    EXPECT_EQ(AudioHardwareDestroyProcessTap(chain.tap), kAudioHardwareBadObjectError);
    chain.tap = 0;
}

// ---- live objects and the aggregate device -------------------------------------------------------

TEST(ProcessTap, ObjectsAreRecordedAsLiveWhileTheyExist) {
    TempWorld world;
    world.grant_capture();
    const std::uint32_t playing = play_tone(440, 0.2);
    Chain chain({playing, 99999});
    chain.build(false);

    const auto taps = live("tap");
    ASSERT_EQ(taps.size(), 1u);
    EXPECT_EQ(taps[0].id, chain.tap);
    EXPECT_EQ(taps[0].owner, ::getpid());
    EXPECT_EQ(taps[0].detail["processes"], world::json({playing, 99999}));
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
    EXPECT_EQ(AudioHardwareDestroyProcessTap(chain.tap), noErr);
    chain.tap = 0;
    EXPECT_TRUE(world::live_objects().empty());
    EXPECT_EQ(world.macsim({"live"}), "");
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
        {{"name", std::string("x")}, {"taps", *aggregate_description(uuid).objectForKey("taps")}});
    const std::vector<Malformed> malformed = {
        {"no uid", no_uid},
        {"name not text",
         Dictionary::dictionary({{"name", true}, {"uid", std::string("u")}, {"taps", *no_uid.objectForKey("taps")}})},
        {"no taps", Dictionary::dictionary({{"uid", std::string("u")}})},
        {"taps not a list", Dictionary::dictionary({{"uid", std::string("u")}, {"taps", std::string("x")}})},
        {"tap entry without uid",
         Dictionary::dictionary(
             {{"uid", std::string("u")}, {"taps", Dictionary::Array{Dictionary::dictionary({{"drift", true}})}}})},
        {"private not a flag",
         Dictionary::dictionary(
             {{"uid", std::string("u")}, {"private", std::string("yes")}, {"taps", *no_uid.objectForKey("taps")}})},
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

TEST_P(IOBlocks, TenMillisecondBlocksOfTheTapsToneUntilStopped) {
    const Format& f = GetParam();
    TempWorld world;
    world.grant_capture();
    set_format(f);
    Chain chain({play_tone(1000, 0.5)});
    const auto started = std::chrono::steady_clock::now();
    chain.build();
    ASSERT_TRUE(chain.recorder->wait_for(12));
    ASSERT_EQ(AudioDeviceStop(chain.device, chain.proc), noErr);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    const std::size_t calls = chain.recorder->calls.load();
    std::this_thread::sleep_for(40ms);
    EXPECT_EQ(chain.recorder->calls.load(), calls) << "called after the stop returned";
    // Never faster than one block per period (absolute deadlines, no busy loop).
    EXPECT_LE(calls, std::size_t(elapsed / 10ms) + 1);

    const auto frames = static_cast<UInt32>(std::lround(f.rate / 100));
    const Recorder& r = *chain.recorder;
    for (std::size_t i = 0; i < calls; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(r.buffers[i], 1u);
        ASSERT_EQ(r.sizes[i], frames * f.bytes);
        ASSERT_EQ(r.channels[i], f.channels);
        ASSERT_EQ(r.sample_times[i], double(i) * frames);
        if (i > 0) {
            ASSERT_EQ(r.host_times[i] - r.host_times[i - 1], 10'000'000u);
        }
    }
    // One continuous 1 kHz tone at the level registered, across all blocks.
    const std::vector<double> samples = decode(r, f);
    const auto fit = test_support::fit_tones(samples, f.rate, {1000});
    EXPECT_NEAR(fit.amplitudes[0], 0.5, 0.01);
    EXPECT_LT(fit.residual_rms, 0.01);
    if (f.channels == 2) {
        for (std::size_t n = 0; n + f.bytes <= r.used; n += f.bytes)
            ASSERT_EQ(std::memcmp(&r.bytes[n], &r.bytes[n + f.bytes / 2], f.bytes / 2), 0) << "channels differ";
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, IOBlocks,
                         ::testing::Values(Format{"float32_48k", 48000, 4, 1, true},
                                           Format{"s16_big_endian_44k1", 44100, 2, 1, false, true},
                                           Format{"s24_16k", 16000, 3, 1, false}, Format{"s8_8k", 8000, 1, 1, false},
                                           Format{"float64_big_endian_96k", 96000, 8, 1, true, true},
                                           Format{"s64_192k", 192000, 8, 1, false},
                                           Format{"s16_stereo_22k05", 22050, 4, 2, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(IOProc, TappedProcessesMixAndOthersAreNotHeard) {
    TempWorld world;
    world.grant_capture();
    const std::uint32_t first = play_tone(1000, 0.25);
    const std::uint32_t second = play_tone(2500, 0.1);
    play_tone(4000, 0.3);  // not tapped
    // Listed but not registered: contributes nothing.
    Chain chain({first, second, 99999});
    chain.build();
    ASSERT_TRUE(chain.recorder->wait_for(20));
    ASSERT_EQ(AudioDeviceStop(chain.device, chain.proc), noErr);
    const Format f{"", 48000, 4, 1, true};
    const auto fit = test_support::fit_tones(decode(*chain.recorder, f), 48000, {1000, 2500, 4000});
    EXPECT_NEAR(fit.amplitudes[0], 0.25, 0.005);
    EXPECT_NEAR(fit.amplitudes[1], 0.1, 0.005);
    EXPECT_LT(fit.amplitudes[2], 0.001);
    EXPECT_LT(fit.residual_rms, 0.001);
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
    const std::uint32_t voice = world::register_audio_process(::getpid(), {0, wav, 0.8, steady_ns() - 1'500'000'000});
    const std::uint32_t later = play_tone(3000, 0.5, steady_ns() + 10'000'000'000);

    Chain chain({voice, later});
    chain.build();
    ASSERT_TRUE(chain.recorder->wait_for(20));
    ASSERT_EQ(AudioDeviceStop(chain.device, chain.proc), noErr);
    const auto fit =
        test_support::fit_tones(decode(*chain.recorder, {"", 48000, 4, 1, true}), 48000, {1000, 2000, 3000});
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
        EXPECT_EQ(r.sizes[i], block == 5 ? 480u * 4 - 1 : 480u * 4) << "block " << block;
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
    constexpr std::size_t kBlock = 480 * 4;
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
    for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(chain.recorder->sizes[i], 480u * 4) << i;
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

    // A change is seen within one refresh (ten blocks); forty leave room for a loaded machine.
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
