// An output audio queue on a world of its own with one output device, and a callback
// that notes every buffer handed back and the queue clock at that moment.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/api/AudioToolbox.h"
#include "tests/support/deadline.h"
#include "tests/support/signals.h"
#include "tests/support/stream_formats.h"
#include "tests/support/temp_world.h"

namespace queue_test {

using namespace std::chrono_literals;
using test_support::kPlayFormat;
using test_support::noise;
using test_support::tone;
using test_support::wait_until;

struct Returned {
    std::mutex mutex;
    std::vector<AudioQueueBufferRef> buffers;
    std::vector<double> clock;  // the queue clock when each came back; -1: not running

    std::size_t count() {
        std::lock_guard<std::mutex> guard(mutex);
        return buffers.size();
    }
};

inline void note_return(void* user, AudioQueueRef queue, AudioQueueBufferRef buffer) {
    auto* returned = static_cast<Returned*>(user);
    AudioTimeStamp now{};
    Boolean discontinuity = 0;
    const double clock = AudioQueueGetCurrentTime(queue, nullptr, &now, &discontinuity) == noErr ? now.mSampleTime : -1;
    std::lock_guard<std::mutex> guard(returned->mutex);
    returned->buffers.push_back(buffer);
    returned->clock.push_back(clock);
}

class QueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        device_id_ = world::add_device("BlackHole 2ch", uid_);
        ASSERT_EQ(AudioQueueNewOutput(&kPlayFormat, note_return, &returned_, nullptr, nullptr, 0, &queue_), noErr);
    }

    void TearDown() override {
        if (queue_ == nullptr) return;
        AudioQueueStop(queue_, 1);
        AudioQueueDispose(queue_, 1);
    }

    void bind() {
        CFStringRef uid = CFStringCreateWithCString(kCFAllocatorDefault, uid_.c_str(), kCFStringEncodingUTF8);
        ASSERT_EQ(AudioQueueSetProperty(queue_, kAudioQueueProperty_CurrentDevice, &uid, sizeof uid), noErr);
        CFRelease(uid);
    }

    void set_u32(AudioQueuePropertyID id, UInt32 value) {
        ASSERT_EQ(AudioQueueSetProperty(queue_, id, &value, sizeof value), noErr);
    }

    // Time-pitch on, as the tool sets it up: stretching when `bypass` is 0.
    void time_pitch(UInt32 bypass, float rate) {
        set_u32(kAudioQueueProperty_EnableTimePitch, 1);
        set_u32(kAudioQueueProperty_TimePitchAlgorithm, kAudioQueueTimePitchAlgorithm_Spectral);
        set_u32(kAudioQueueProperty_TimePitchBypass, bypass);
        ASSERT_EQ(AudioQueueSetParameter(queue_, kAudioQueueParam_PlayRate, rate), noErr);
    }

    AudioQueueBufferRef enqueue(const std::vector<std::int16_t>& samples, AudioTimeStamp* start = nullptr) {
        AudioQueueBufferRef buffer = nullptr;
        const auto bytes = static_cast<UInt32>(samples.size() * 2);
        EXPECT_EQ(AudioQueueAllocateBuffer(queue_, bytes, &buffer), noErr);
        if (buffer == nullptr) return nullptr;
        std::memcpy(buffer->mAudioData, samples.data(), bytes);
        buffer->mAudioDataByteSize = bytes;
        AudioTimeStamp actual{};
        EXPECT_EQ(AudioQueueEnqueueBufferWithParameters(queue_, buffer, 0, nullptr, 0, 0, 0, nullptr, nullptr, &actual),
                  noErr);
        if (start != nullptr) *start = actual;
        return buffer;
    }

    double start_of(const std::vector<std::int16_t>& samples) {
        AudioTimeStamp start{};
        enqueue(samples, &start);
        EXPECT_TRUE(start.mFlags & kAudioTimeStampSampleTimeValid);
        return start.mSampleTime;
    }

    // Reads the clock without a timeline, which leaves the discontinuity flag alone.
    double clock() {
        AudioTimeStamp now{};
        Boolean untouched = 7;
        EXPECT_EQ(AudioQueueGetCurrentTime(queue_, nullptr, &now, &untouched), noErr);
        EXPECT_TRUE(now.mFlags & kAudioTimeStampSampleTimeValid);
        EXPECT_EQ(untouched, 7);
        return now.mSampleTime;
    }

    // Starts the queue and waits until its device runs it: until then the clock cannot
    // be read.
    void start() {
        ASSERT_EQ(AudioQueueStart(queue_, nullptr), noErr);
        ASSERT_TRUE(wait_until(
            [&] {
                AudioTimeStamp now{};
                return AudioQueueGetCurrentTime(queue_, nullptr, &now, nullptr) == noErr;
            },
            3s));
    }

    test_support::TempWorld world_;
    std::string uid_ = "BlackHole2ch_UID";
    std::uint32_t device_id_ = 0;
    Returned returned_;
    AudioQueueRef queue_ = nullptr;
};

}  // namespace queue_test
