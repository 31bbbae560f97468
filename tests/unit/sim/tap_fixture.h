// A process tap, an aggregate device on it and an I/O procedure that records everything
// it is handed, on the stand-in in this process, with helpers to set the tap format
// and to decode what was recorded without the stand-in's own code.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/api/CATapDescription.h"
#include "platform/api/CoreAudio.h"
#include "platform/sim/cf.h"
#include "platform/sim/objects.h"
#include "platform/sim/world/world.h"
#include "tests/support/deadline.h"

namespace tap_test {

using namespace std::chrono_literals;
using mac::Dictionary;

// Frames of every I/O cycle of the stand-in's aggregate devices.
inline constexpr UInt32 kCycleFrames = 512;
// Host times are Mach ticks of 125/3 ns (24 MHz, as on Apple silicon): a tick's worth of
// rounding on every conversion.
inline constexpr double kTickNs = 125.0 / 3.0;
inline double host_ns(UInt64 ticks) { return double(ticks) * kTickNs; }

// Registers this process as playing a tone from `epoch_ns` (steady clock) on.
inline std::uint32_t play_tone(double hz, double level, std::int64_t epoch_ns = test_support::steady_ns()) {
    return world::register_audio_process(::getpid(), {hz, "", level, epoch_ns});
}

inline mac::TapDescription description_of(const std::vector<AudioObjectID>& processes) {
    const mac::TapDescription description = mac::TapDescription::initMonoMixdownOfProcesses(processes);
    description.setPrivate(true);
    description.setExclusive(false);
    description.setMuteBehavior(mac::CATapUnmuted);
    description.setName("Tavrel");
    return description;
}

inline Dictionary aggregate_description(const std::string& tap_uid, const std::string& uid = "com.example.agg.1",
                                        bool autostart = true) {
    return Dictionary::dictionary(
        {{"name", std::string("Tavrel (private)")},
         {"uid", uid},
         {"private", true},
         {"tapautostart", autostart},
         {"taps", Dictionary::Array{Dictionary::dictionary({{"uid", tap_uid}, {"drift", true}})}}});
}

// Everything an I/O procedure was handed, kept in memory allocated up front. The I/O
// thread writes; the test reads `calls` while it runs and the rest after the stop (or
// entries below `calls` while it runs).
struct Recorder {
    static constexpr std::size_t kCalls = 4000;
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(std::size_t(16) << 20);
    std::size_t used = 0;
    std::array<UInt32, kCalls> buffers{};
    std::array<UInt32, kCalls> sizes{};
    std::array<std::size_t, kCalls> offsets{};  // where each call's bytes begin in `bytes`
    std::array<UInt32, kCalls> channels{};
    // Of the input: its first frame.
    std::array<double, kCalls> sample_times{};
    std::array<double, kCalls> host_times{};  // in nanoseconds of the steady clock
    // Now and the output time, in frames after the input's first.
    std::array<double, kCalls> now_after{};
    std::array<double, kCalls> output_after{};
    std::array<std::int64_t, kCalls> arrivals{};  // steady clock at the call, in ns
    std::atomic<std::size_t> calls{0};

    static OSStatus proc(AudioObjectID, const AudioTimeStamp* now, const AudioBufferList* input,
                         const AudioTimeStamp* input_time, AudioBufferList*, const AudioTimeStamp* output_time,
                         void* client) {
        auto* self = static_cast<Recorder*>(client);
        const std::size_t n = self->calls.load(std::memory_order_relaxed);
        if (n == kCalls) return noErr;
        self->arrivals[n] = test_support::steady_ns();
        self->buffers[n] = input->mNumberBuffers;
        self->offsets[n] = self->used;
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
        self->sample_times[n] = input_time->mSampleTime;
        self->host_times[n] = host_ns(input_time->mHostTime);
        self->now_after[n] = now->mSampleTime - input_time->mSampleTime;
        self->output_after[n] = output_time->mSampleTime - input_time->mSampleTime;
        self->calls.store(n + 1, std::memory_order_release);
        return noErr;
    }

    bool wait_for(std::size_t count, std::chrono::milliseconds limit = 5s) const {
        return test_support::wait_until([&] { return calls.load(std::memory_order_acquire) >= count; }, limit, 2ms);
    }

    // The bytes of calls [first, last).
    std::vector<std::uint8_t> bytes_of(std::size_t first, std::size_t last) const {
        const std::size_t end = last < calls.load() ? offsets[last] : used;
        return {bytes.begin() + static_cast<std::ptrdiff_t>(offsets[first]),
                bytes.begin() + static_cast<std::ptrdiff_t>(end)};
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

    void build(bool start = true, bool autostart = true) {
        ASSERT_EQ(mac::AudioHardwareCreateProcessTap(description, &tap), noErr);
        const Dictionary aggregate =
            aggregate_description(description.uuid().UUIDString(), "com.example.agg.1", autostart);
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
        if (tap != 0) mac::AudioHardwareDestroyProcessTap(tap);
    }
};

// A property of an object of this process, read as a T.
template <class T>
T read_property(AudioObjectID id, AudioObjectPropertySelector selector) {
    T value{};
    const auto object = sim::find_local_object(id);
    EXPECT_TRUE(object);
    if (!object) return value;
    UInt32 size = sizeof value;
    const AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
    EXPECT_EQ(object->data(address, &size, &value), noErr);
    EXPECT_EQ(size, sizeof value);
    return value;
}

inline AudioStreamBasicDescription read_format(AudioObjectID tap) {
    return read_property<AudioStreamBasicDescription>(tap, kAudioTapPropertyFormat);
}

inline std::string string_property(AudioObjectID id, AudioObjectPropertySelector selector) {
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

// A mono tap format.
struct Format {
    const char* name;
    double rate;
    UInt32 bytes;
    bool is_float;
    bool big_endian = false;
};

inline void set_format(const Format& f) {
    world::TapFormat format;
    format.sample_rate = f.rate;
    format.bytes_per_frame = f.bytes;
    format.is_float = f.is_float;
    format.big_endian = f.big_endian;
    format.bits = 0;
    world::set_tap_format(format);
}

// Recorded bytes in format `f` as samples in [-1, 1).
inline std::vector<double> decode(const std::vector<std::uint8_t>& bytes, const Format& f) {
    const UInt32 width = f.bytes;
    std::vector<double> samples;
    for (std::size_t offset = 0; offset + width <= bytes.size(); offset += width) {
        std::uint64_t raw = 0;
        for (UInt32 i = 0; i < width; ++i)
            raw |= std::uint64_t(bytes[offset + i]) << (8 * (f.big_endian ? width - 1 - i : i));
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

inline std::vector<double> decode(const Recorder& recorder, const Format& f) {
    return decode(std::vector<std::uint8_t>(recorder.bytes.begin(),
                                            recorder.bytes.begin() + static_cast<std::ptrdiff_t>(recorder.used)),
                  f);
}

}  // namespace tap_test
