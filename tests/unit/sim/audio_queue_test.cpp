#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim/world/wav.h"
#include "tests/support/audio_queue.h"
#include "tests/support/live_objects.h"
#include "tests/unit/sim/queue_fixture.h"

namespace queue_test {
namespace {

using test_support::queue_device;
using test_support::with;

void ignore_return(void*, AudioQueueRef, AudioQueueBufferRef) {}

std::size_t live_queues() { return test_support::live("queue").size(); }

// ---- creation -------------------------------------------------------------------------

TEST(AudioQueueCreate, AcceptsTheStreamFormatOnlyAndRegistersWhileAlive) {
    test_support::TempWorld world;
    struct Case {
        const char* name;
        AudioStreamBasicDescription format;
        OSStatus status;
    };
    const std::vector<Case> cases = {
        {"not linear PCM", with(kPlayFormat, [](auto& f) { f.mFormatID = mac::fourcc("aac "); }),
         kAudioQueueErr_InvalidQueueType},
        {"float",
         with(kPlayFormat, [](auto& f) { f.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked; }),
         kAudio_ParamError},
        {"big endian", with(kPlayFormat, [](auto& f) { f.mFormatFlags |= kAudioFormatFlagIsBigEndian; }),
         kAudio_ParamError},
        {"stereo",
         with(kPlayFormat,
              [](auto& f) {
                  f.mChannelsPerFrame = 2;
                  f.mBytesPerFrame = f.mBytesPerPacket = 4;
              }),
         kAudio_ParamError},
        {"48 kHz", with(kPlayFormat, [](auto& f) { f.mSampleRate = 48000; }), kAudio_ParamError},
        {"8-bit",
         with(kPlayFormat,
              [](auto& f) {
                  f.mBitsPerChannel = 8;
                  f.mBytesPerFrame = f.mBytesPerPacket = 1;
              }),
         kAudio_ParamError},
    };
    for (const Case& c : cases) {
        AudioQueueRef queue = nullptr;
        EXPECT_EQ(AudioQueueNewOutput(&c.format, ignore_return, nullptr, nullptr, nullptr, 0, &queue), c.status)
            << c.name;
        EXPECT_EQ(queue, nullptr) << c.name;
    }
    AudioQueueRef queue = nullptr;
    EXPECT_EQ(AudioQueueNewOutput(&kPlayFormat, nullptr, nullptr, nullptr, nullptr, 0, &queue), kAudio_ParamError);
    EXPECT_EQ(live_queues(), 0U);

    ASSERT_EQ(AudioQueueNewOutput(&kPlayFormat, ignore_return, nullptr, nullptr, nullptr, 0, &queue), noErr);
    EXPECT_EQ(live_queues(), 1U);
    EXPECT_EQ(AudioQueueDispose(queue, 1), noErr);
    EXPECT_EQ(live_queues(), 0U);
}

// ---- properties and parameters ---------------------------------------------------------------

using AudioQueueProperties = QueueTest;

TEST_F(AudioQueueProperties, CurrentDeviceTakesOnlyAnOutputDeviceOfTheWorld) {
    EXPECT_EQ(queue_device(queue_), std::nullopt);
    bind();
    EXPECT_EQ(queue_device(queue_), uid_);

    world::Device input_only;
    input_only.uid = "Mic_UID";
    input_only.output_streams = {};
    world::add_device(input_only);
    world::Device gone;
    gone.uid = "Gone_UID";
    gone.alive = false;
    world::add_device(gone);
    for (const char* uid : {"Unknown_UID", "blackhole2ch_uid", "Mic_UID", "Gone_UID"}) {
        CFStringRef value = CFStringCreateWithCString(kCFAllocatorDefault, uid, kCFStringEncodingUTF8);
        EXPECT_EQ(AudioQueueSetProperty(queue_, kAudioQueueProperty_CurrentDevice, &value, sizeof value),
                  kAudioQueueErr_InvalidDevice)
            << uid;
        CFRelease(value);
    }
    EXPECT_EQ(queue_device(queue_), uid_);  // a refused change keeps the binding

    CFStringRef value = CFStringCreateWithCString(kCFAllocatorDefault, uid_.c_str(), kCFStringEncodingUTF8);
    EXPECT_EQ(AudioQueueSetProperty(queue_, kAudioQueueProperty_CurrentDevice, &value, 4),
              kAudioQueueErr_InvalidPropertySize);
    CFRelease(value);
    UInt32 small = 4;
    EXPECT_EQ(AudioQueueGetProperty(queue_, kAudioQueueProperty_CurrentDevice, &value, &small),
              kAudioQueueErr_InvalidPropertySize);
}

TEST_F(AudioQueueProperties, ReadBackOfIntegerPropertiesAndRefusals) {
    const std::vector<std::pair<AudioQueuePropertyID, UInt32>> settings = {
        {kAudioQueueProperty_EnableTimePitch, 1},
        {kAudioQueueProperty_TimePitchAlgorithm, kAudioQueueTimePitchAlgorithm_Spectral},
        {kAudioQueueProperty_TimePitchBypass, 1},
        {kAudioQueueProperty_TimePitchBypass, 0},
    };
    for (const auto& [id, value] : settings) {
        set_u32(id, value);
        UInt32 read = 99;
        UInt32 size = sizeof read;
        EXPECT_EQ(AudioQueueGetProperty(queue_, id, &read, &size), noErr);
        EXPECT_EQ(read, value);
    }
    UInt32 value = 1;
    UInt32 size = sizeof value;
    EXPECT_EQ(AudioQueueSetProperty(queue_, kAudioQueueProperty_TimePitchBypass, &value, 2),
              kAudioQueueErr_InvalidPropertySize);
    EXPECT_EQ(AudioQueueSetProperty(queue_, kAudioQueueProperty_IsRunning, &value, sizeof value),
              kAudioQueueErr_InvalidProperty);
    EXPECT_EQ(AudioQueueSetProperty(queue_, mac::fourcc("zzzz"), &value, sizeof value), kAudioQueueErr_InvalidProperty);
    EXPECT_EQ(AudioQueueGetProperty(queue_, mac::fourcc("zzzz"), &value, &size), kAudioQueueErr_InvalidProperty);
    value = mac::fourcc("nope");
    EXPECT_EQ(AudioQueueSetProperty(queue_, kAudioQueueProperty_TimePitchAlgorithm, &value, sizeof value),
              kAudioQueueErr_InvalidPropertyValue);

    EXPECT_EQ(AudioQueueGetProperty(queue_, kAudioQueueProperty_IsRunning, &value, &size), noErr);
    EXPECT_EQ(value, 0U);
    ASSERT_EQ(AudioQueueStart(queue_, nullptr), noErr);
    EXPECT_EQ(AudioQueueGetProperty(queue_, kAudioQueueProperty_IsRunning, &value, &size), noErr);
    EXPECT_EQ(value, 1U);
}

// The time-pitch unit is part of the queue's graph: it is put in, and its algorithm
// chosen, only while the queue is stopped; the algorithm needs the unit.
TEST_F(AudioQueueProperties, TimePitchIsSetUpOnlyWhileStopped) {
    auto set = [&](AudioQueuePropertyID id, UInt32 value) {
        return AudioQueueSetProperty(queue_, id, &value, sizeof value);
    };
    EXPECT_EQ(set(kAudioQueueProperty_TimePitchAlgorithm, kAudioQueueTimePitchAlgorithm_Spectral),
              kAudioQueueErr_InvalidPropertyValue);
    EXPECT_EQ(set(kAudioQueueProperty_EnableTimePitch, 1), noErr);
    EXPECT_EQ(set(kAudioQueueProperty_TimePitchAlgorithm, kAudioQueueTimePitchAlgorithm_Spectral), noErr);

    start();
    EXPECT_EQ(set(kAudioQueueProperty_EnableTimePitch, 0), kAudioQueueErr_InvalidRunState);
    EXPECT_EQ(set(kAudioQueueProperty_TimePitchAlgorithm, kAudioQueueTimePitchAlgorithm_TimeDomain),
              kAudioQueueErr_InvalidRunState);
    // The bypass and the rate change while it plays.
    EXPECT_EQ(set(kAudioQueueProperty_TimePitchBypass, 0), noErr);
    EXPECT_EQ(AudioQueueSetParameter(queue_, kAudioQueueParam_PlayRate, 1.2f), noErr);

    ASSERT_EQ(AudioQueueStop(queue_, 1), noErr);
    EXPECT_EQ(set(kAudioQueueProperty_TimePitchAlgorithm, kAudioQueueTimePitchAlgorithm_TimeDomain), noErr);
    EXPECT_EQ(set(kAudioQueueProperty_EnableTimePitch, 0), noErr);
}

TEST_F(AudioQueueProperties, ParametersHaveTheirRanges) {
    struct Case {
        AudioQueueParameterID id;
        float value;
        OSStatus status;
    };
    const std::vector<Case> cases = {
        {kAudioQueueParam_PlayRate, 0.5f, noErr},
        {kAudioQueueParam_PlayRate, 2.0f, noErr},
        {kAudioQueueParam_PlayRate, 1.25f, noErr},
        {kAudioQueueParam_PlayRate, 0.49f, kAudio_ParamError},
        {kAudioQueueParam_PlayRate, 2.01f, kAudio_ParamError},
        {kAudioQueueParam_PlayRate, std::nanf(""), kAudio_ParamError},
        {kAudioQueueParam_Pitch, 0.0f, noErr},
        {kAudioQueueParam_Pitch, 2401.0f, kAudio_ParamError},
        {kAudioQueueParam_Volume, 0.5f, noErr},
        {kAudioQueueParam_Volume, 1.5f, kAudio_ParamError},
        {77, 1.0f, kAudioQueueErr_InvalidParameter},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AudioQueueSetParameter(queue_, c.id, c.value), c.status) << c.id << " " << c.value;
}

// ---- buffers ------------------------------------------------------------------------------------

using AudioQueueBuffers = QueueTest;

TEST_F(AudioQueueBuffers, OwnershipAndRefusals) {
    AudioQueueBufferRef buffer = nullptr;
    ASSERT_EQ(AudioQueueAllocateBuffer(queue_, 6, &buffer), noErr);
    EXPECT_EQ(buffer->mAudioDataBytesCapacity, 6U);
    EXPECT_EQ(buffer->mAudioDataByteSize, 0U);
    std::memset(buffer->mAudioData, 0x11, 6);  // writable, all of it

    auto enqueue_status = [&](AudioQueueBufferRef b) {
        return AudioQueueEnqueueBufferWithParameters(queue_, b, 0, nullptr, 0, 0, 0, nullptr, nullptr, nullptr);
    };
    EXPECT_EQ(enqueue_status(buffer), kAudioQueueErr_BufferEmpty);
    buffer->mAudioDataByteSize = 3;  // half a sample
    EXPECT_EQ(enqueue_status(buffer), kAudio_ParamError);
    buffer->mAudioDataByteSize = 8;  // beyond the capacity
    EXPECT_EQ(enqueue_status(buffer), kAudio_ParamError);
    buffer->mAudioDataByteSize = 6;
    EXPECT_EQ(enqueue_status(buffer), noErr);
    EXPECT_EQ(enqueue_status(buffer), kAudioQueueErr_BufferInQueue);
    EXPECT_EQ(AudioQueueFreeBuffer(queue_, buffer), kAudioQueueErr_BufferInQueue);

    ASSERT_EQ(AudioQueueStop(queue_, 1), noErr);  // hands it back
    EXPECT_EQ(AudioQueueFreeBuffer(queue_, buffer), noErr);
    EXPECT_EQ(AudioQueueFreeBuffer(queue_, buffer), kAudioQueueErr_InvalidBuffer);
}

// ---- the clock and the schedule --------------------------------------------------------------------

using AudioQueueClock = QueueTest;

TEST_F(AudioQueueClock, StartTimesFollowOnAndCatchUpWithTheClock) {
    // Before the start, and again after a stop, the schedule begins at zero.
    EXPECT_EQ(start_of(noise(100, 1)), 0.0);
    EXPECT_EQ(start_of(noise(250, 2)), 100.0);
    EXPECT_EQ(start_of(noise(50, 3)), 350.0);
    ASSERT_EQ(AudioQueueStop(queue_, 1), noErr);
    EXPECT_EQ(start_of(noise(10, 4)), 0.0);

    ASSERT_EQ(AudioQueueStart(queue_, nullptr), noErr);
    ASSERT_TRUE(wait_until([&] { return returned_.count() == 4; }, 3s));
    std::this_thread::sleep_for(20ms);
    // The schedule has fallen behind the clock: the next buffer starts now.
    const double before = clock();
    const double start = start_of(noise(240, 5));
    const double after = clock();
    EXPECT_GT(start, 10.0);
    EXPECT_GE(start, before);
    EXPECT_LE(start, after);
    EXPECT_EQ(start_of(noise(240, 6)), start + 240);

    // A requested start time beyond the schedule leaves a gap.
    AudioQueueBufferRef buffer = nullptr;
    ASSERT_EQ(AudioQueueAllocateBuffer(queue_, 2, &buffer), noErr);
    buffer->mAudioDataByteSize = 2;
    AudioTimeStamp requested{};
    requested.mSampleTime = start + 24000;
    requested.mFlags = kAudioTimeStampSampleTimeValid;
    AudioTimeStamp actual{};
    ASSERT_EQ(AudioQueueEnqueueBufferWithParameters(queue_, buffer, 0, nullptr, 0, 0, 0, nullptr, &requested, &actual),
              noErr);
    EXPECT_EQ(actual.mSampleTime, start + 24000);
}

TEST_F(AudioQueueClock, IsOnlyReadWhileRunningAndStopSetsItBackToZero) {
    AudioQueueTimelineRef timeline = nullptr;
    ASSERT_EQ(AudioQueueCreateTimeline(queue_, &timeline), noErr);
    AudioTimeStamp now{};
    Boolean untouched = 7;
    EXPECT_EQ(AudioQueueGetCurrentTime(queue_, timeline, &now, &untouched), kAudioHardwareNotRunningError);
    EXPECT_EQ(untouched, 7);

    // Right after the start the device has not begun to run the queue: reads fail with
    // the run-state status until they succeed, and then keep succeeding.
    ASSERT_EQ(AudioQueueStart(queue_, nullptr), noErr);
    bool read = false;
    for (int i = 0; i < 2000; ++i) {
        const OSStatus status = AudioQueueGetCurrentTime(queue_, nullptr, &now, nullptr);
        if (read) {
            ASSERT_EQ(status, noErr) << i;
        } else {
            ASSERT_TRUE(status == noErr || status == kAudioQueueErr_InvalidRunState) << status;
            read = status == noErr;
        }
    }
    EXPECT_TRUE(read);
    std::this_thread::sleep_for(30ms);
    EXPECT_GT(clock(), 0.0);
    ASSERT_EQ(AudioQueueStop(queue_, 1), noErr);
    EXPECT_EQ(AudioQueueGetCurrentTime(queue_, nullptr, &now, nullptr), kAudioHardwareNotRunningError);
    start();
    EXPECT_LT(clock(), 24000 * 0.025);  // from zero again, not from where it stopped
}

struct RateCase {
    const char* name;
    UInt32 enable;
    UInt32 bypass;
    float rate;
    double factor;  // how fast the clock should run
};

class AudioQueueClockRate : public QueueTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(AudioQueueClockRate, AdvancesWithRealTimeTimesTheEffectiveRate) {
    const RateCase& c = GetParam();
    set_u32(kAudioQueueProperty_EnableTimePitch, c.enable);
    set_u32(kAudioQueueProperty_TimePitchBypass, c.bypass);
    ASSERT_EQ(AudioQueueSetParameter(queue_, kAudioQueueParam_PlayRate, c.rate), noErr);
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_EQ(AudioQueueStart(queue_, nullptr), noErr);
    std::this_thread::sleep_for(200ms);
    const double samples = clock();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    // The clock never runs ahead of real time times the rate, and the sleep took at
    // least its length; the upper bound allows for a slow machine.
    EXPECT_GE(samples, 0.200 * 24000 * c.factor * 0.95) << c.name;
    EXPECT_LE(samples, elapsed * 24000 * c.factor * 1.01) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rates, AudioQueueClockRate,
                         ::testing::Values(RateCase{"time-pitch off", 0, 0, 2.0f, 1.0},
                                           RateCase{"bypassed", 1, 1, 2.0f, 1.0},
                                           RateCase{"stretching at 2", 1, 0, 2.0f, 2.0},
                                           RateCase{"stretching at 0.5", 1, 0, 0.5f, 0.5}),
                         [](const auto& info) { return std::to_string(info.index); });

TEST_F(AudioQueueClock, RateChangesTakeEffectFromTheMomentTheyAreMade) {
    time_pitch(1, 1.0f);
    start();
    std::this_thread::sleep_for(100ms);
    const double before = clock();
    set_u32(kAudioQueueProperty_TimePitchBypass, 0);
    ASSERT_EQ(AudioQueueSetParameter(queue_, kAudioQueueParam_PlayRate, 2.0f), noErr);
    const auto changed = std::chrono::steady_clock::now();
    const double at_change = clock();
    // No jump: the past is not counted again at the new rate.
    EXPECT_GE(at_change, before);
    EXPECT_LT(at_change - before, 24000 * 0.050);
    std::this_thread::sleep_for(100ms);
    const double after = clock();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - changed).count();
    EXPECT_GE(after - at_change, 0.100 * 24000 * 2 * 0.95);
    EXPECT_LE(after - at_change, elapsed * 24000 * 2 * 1.01 + 100);
}

// ---- callbacks -----------------------------------------------------------------------------------------

using AudioQueueCallbacks = QueueTest;

TEST_F(AudioQueueCallbacks, OncePerBufferInOrderAfterTheClockPassedItsEnd) {
    std::vector<AudioQueueBufferRef> buffers;
    std::vector<double> ends;
    for (int i = 0; i < 5; ++i) {
        AudioTimeStamp start{};
        buffers.push_back(enqueue(noise(240 + 120 * i, i), &start));
        ends.push_back(start.mSampleTime + 240 + 120 * i);
    }
    ASSERT_EQ(AudioQueueStart(queue_, nullptr), noErr);
    ASSERT_TRUE(wait_until([&] { return returned_.count() == buffers.size(); }, 3s));
    std::this_thread::sleep_for(30ms);  // and nothing more comes
    std::lock_guard<std::mutex> guard(returned_.mutex);
    EXPECT_EQ(returned_.buffers, buffers);
    for (std::size_t i = 0; i < buffers.size(); ++i) EXPECT_GE(returned_.clock[i], ends[i]) << i;
}

TEST_F(AudioQueueCallbacks, ImmediateStopHandsEveryBufferBackBeforeItReturns) {
    std::vector<AudioQueueBufferRef> buffers{enqueue(noise(24000, 1)), enqueue(noise(24000, 2)),
                                             enqueue(noise(24000, 3))};
    ASSERT_EQ(AudioQueueStart(queue_, nullptr), noErr);
    std::this_thread::sleep_for(20ms);
    ASSERT_EQ(AudioQueueStop(queue_, 1), noErr);
    {
        std::lock_guard<std::mutex> guard(returned_.mutex);
        EXPECT_EQ(returned_.buffers, buffers);
    }
    UInt32 running = 1;
    UInt32 size = sizeof running;
    EXPECT_EQ(AudioQueueGetProperty(queue_, kAudioQueueProperty_IsRunning, &running, &size), noErr);
    EXPECT_EQ(running, 0U);
    for (AudioQueueBufferRef buffer : buffers) EXPECT_EQ(AudioQueueFreeBuffer(queue_, buffer), noErr);
    EXPECT_EQ(returned_.count(), buffers.size());
}

TEST_F(AudioQueueCallbacks, DeferredStopPlaysEverythingOutFirst) {
    const AudioQueueBufferRef buffer = enqueue(noise(1200, 1));
    ASSERT_EQ(AudioQueueStart(queue_, nullptr), noErr);
    ASSERT_EQ(AudioQueueStop(queue_, 0), noErr);
    EXPECT_EQ(returned_.count(), 0U);
    UInt32 running = 0;
    UInt32 size = sizeof running;
    ASSERT_TRUE(wait_until(
        [&] {
            EXPECT_EQ(AudioQueueGetProperty(queue_, kAudioQueueProperty_IsRunning, &running, &size), noErr);
            return running == 0;
        },
        3s));
    std::lock_guard<std::mutex> guard(returned_.mutex);
    ASSERT_EQ(returned_.buffers, std::vector<AudioQueueBufferRef>{buffer});
    EXPECT_GE(returned_.clock[0], 1200.0);
}

TEST_F(AudioQueueCallbacks, StopFromInsideTheCallbackReturnsTheRest) {
    struct State {
        AudioQueueRef queue = nullptr;
        std::atomic<int> calls{0};
    } state;
    AudioQueueRef queue = nullptr;
    auto stop_on_first = [](void* user, AudioQueueRef q, AudioQueueBufferRef) {
        auto* s = static_cast<State*>(user);
        if (s->calls.fetch_add(1) == 0) AudioQueueStop(q, 1);
    };
    ASSERT_EQ(AudioQueueNewOutput(&kPlayFormat, stop_on_first, &state, nullptr, nullptr, 0, &queue), noErr);
    for (int i = 0; i < 3; ++i) {
        AudioQueueBufferRef buffer = nullptr;
        ASSERT_EQ(AudioQueueAllocateBuffer(queue, 480, &buffer), noErr);
        buffer->mAudioDataByteSize = 480;
        ASSERT_EQ(AudioQueueEnqueueBufferWithParameters(queue, buffer, 0, nullptr, 0, 0, 0, nullptr, nullptr, nullptr),
                  noErr);
    }
    ASSERT_EQ(AudioQueueStart(queue, nullptr), noErr);
    EXPECT_TRUE(wait_until([&] { return state.calls.load() == 3; }, 3s));
    UInt32 running = 1;
    UInt32 size = sizeof running;
    EXPECT_EQ(AudioQueueGetProperty(queue, kAudioQueueProperty_IsRunning, &running, &size), noErr);
    EXPECT_EQ(running, 0U);
    EXPECT_EQ(AudioQueueDispose(queue, 1), noErr);
    EXPECT_EQ(state.calls.load(), 3);
}

TEST(AudioQueueDisposal, WhilePlayingNoCallbackRunsAfterItReturns) {
    test_support::TempWorld world;
    struct State {
        std::atomic<bool> disposed{false};
        std::atomic<int> late{0};
        std::atomic<int> calls{0};
    } state;
    auto note = [](void* user, AudioQueueRef, AudioQueueBufferRef) {
        auto* s = static_cast<State*>(user);
        s->calls.fetch_add(1);
        if (s->disposed.load()) s->late.fetch_add(1);
    };
    for (int round = 0; round < 10; ++round) {
        state.disposed = false;
        AudioQueueRef queue = nullptr;
        ASSERT_EQ(AudioQueueNewOutput(&kPlayFormat, note, &state, nullptr, nullptr, 0, &queue), noErr);
        for (int i = 0; i < 4; ++i) {
            AudioQueueBufferRef buffer = nullptr;
            ASSERT_EQ(AudioQueueAllocateBuffer(queue, 96, &buffer), noErr);  // 2 ms each
            buffer->mAudioDataByteSize = 96;
            ASSERT_EQ(
                AudioQueueEnqueueBufferWithParameters(queue, buffer, 0, nullptr, 0, 0, 0, nullptr, nullptr, nullptr),
                noErr);
        }
        ASSERT_EQ(AudioQueueStart(queue, nullptr), noErr);
        std::this_thread::sleep_for(std::chrono::milliseconds(round));
        ASSERT_EQ(AudioQueueDispose(queue, 1), noErr);
        state.disposed = true;
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(state.late.load(), 0);
    EXPECT_EQ(state.calls.load(), 40);  // every buffer came back once, during play or disposal
    EXPECT_EQ(live_queues(), 0U);
}

// ---- faults ------------------------------------------------------------------------------------------------

using AudioQueueFaults = QueueTest;

TEST_F(AudioQueueFaults, QueueDeviceChangesWhatTheBindingReadsBack) {
    bind();
    world::set_fault("queue_device", "unset");
    EXPECT_EQ(queue_device(queue_), std::nullopt);
    world::set_fault("queue_device", "Other_UID");
    EXPECT_EQ(queue_device(queue_), "Other_UID");
    world::clear_fault("queue_device");
    EXPECT_EQ(queue_device(queue_), uid_);
}

TEST_F(AudioQueueFaults, StalledClockStandsStillAndHoldsItsBuffers) {
    start();
    std::this_thread::sleep_for(20ms);
    world::set_fault("clock_stalled", true);
    const double stalled = clock();
    enqueue(noise(48, 1));  // 2 ms
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(clock(), stalled);
    EXPECT_EQ(returned_.count(), 0U);
    world::clear_fault("clock_stalled");
    const double resumed = clock();
    EXPECT_GE(resumed, stalled);
    EXPECT_LT(resumed - stalled, 24000 * 0.040);  // goes on from where it stood
    EXPECT_TRUE(wait_until([&] { return returned_.count() == 1; }, 3s));
}

// A break in the clock reaches every timeline of the queue once, on its next reading;
// a reading without a timeline never hears of it.
TEST_F(AudioQueueFaults, DiscontinuitiesAreReportedOnlyThroughTimelinesOnceEach) {
    AudioQueueTimelineRef early = nullptr;
    ASSERT_EQ(AudioQueueCreateTimeline(queue_, &early), noErr);
    start();
    auto flag = [&](AudioQueueTimelineRef timeline) {
        AudioTimeStamp now{};
        Boolean value = 7;
        EXPECT_EQ(AudioQueueGetCurrentTime(queue_, timeline, &now, &value), noErr);
        EXPECT_TRUE(now.mFlags & kAudioTimeStampSampleTimeValid);
        return int(value);
    };
    EXPECT_EQ(flag(early), 0);

    world::set_fault("clock_discontinuity", true);
    EXPECT_EQ(flag(nullptr), 7);
    AudioQueueTimelineRef late = nullptr;  // made after the break: it hears only of later ones
    ASSERT_EQ(AudioQueueCreateTimeline(queue_, &late), noErr);
    EXPECT_EQ(flag(early), 1);
    EXPECT_EQ(flag(early), 0);
    EXPECT_EQ(flag(late), 0);

    // The fault staying on is no new break; switching it on again is.
    EXPECT_EQ(flag(early), 0);
    world::clear_fault("clock_discontinuity");
    EXPECT_EQ(flag(early), 0);
    world::set_fault("clock_discontinuity", true);
    EXPECT_EQ(flag(late), 1);
    EXPECT_EQ(flag(early), 1);

    // A stop and a new start begin the timeline again from zero without a break.
    ASSERT_EQ(AudioQueueStop(queue_, 1), noErr);
    start();
    EXPECT_EQ(flag(early), 0);

    EXPECT_EQ(AudioQueueDisposeTimeline(queue_, late), noErr);
    EXPECT_EQ(AudioQueueDisposeTimeline(queue_, late), kAudio_ParamError);
    AudioTimeStamp now{};
    EXPECT_EQ(AudioQueueGetCurrentTime(queue_, late, &now, nullptr), kAudio_ParamError);
    EXPECT_EQ(AudioQueueCreateTimeline(queue_, nullptr), kAudio_ParamError);
    // early goes with the queue.
}

TEST_F(AudioQueueFaults, InvalidStartTime) {
    start();
    world::set_fault("enqueue_time_invalid", true);
    AudioTimeStamp start{};
    enqueue(noise(48, 1), &start);
    EXPECT_FALSE(start.mFlags & kAudioTimeStampSampleTimeValid);
    EXPECT_TRUE(wait_until([&] { return returned_.count() == 1; }, 3s));  // it still plays
}

TEST_F(AudioQueueFaults, RemovedDeviceLeavesTheQueueRunning) {
    bind();
    ASSERT_EQ(AudioQueueStart(queue_, nullptr), noErr);
    world::save_devices({});
    enqueue(noise(240, 1));
    EXPECT_TRUE(wait_until([&] { return returned_.count() == 1; }, 3s));
    EXPECT_GT(clock(), 240.0);
    EXPECT_EQ(queue_device(queue_), uid_);
}

// ---- what reaches the device ----------------------------------------------------------------------------

using AudioQueueRecording = QueueTest;

std::vector<std::int16_t> joined(const std::vector<std::vector<std::int16_t>>& parts) {
    std::vector<std::int16_t> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

TEST_F(AudioQueueRecording, UntouchedAudioIsRecordedExactlyWithoutGaps) {
    struct Case {
        const char* name;
        UInt32 bypass;
    };
    for (const Case& c : {Case{"bypassed at 1.2", 1}, Case{"stretching at 1.0", 0}}) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(world::played_file(uid_));
        bind();
        set_u32(kAudioQueueProperty_EnableTimePitch, 1);
        set_u32(kAudioQueueProperty_TimePitchBypass, c.bypass);
        ASSERT_EQ(AudioQueueSetParameter(queue_, kAudioQueueParam_PlayRate, c.bypass ? 1.2f : 1.0f), noErr);
        const std::vector<std::vector<std::int16_t>> parts{noise(1000, 1), noise(2399, 2), noise(1201, 3),
                                                           noise(700, 4)};
        enqueue(parts[0]);
        enqueue(parts[1]);
        enqueue(parts[2]);
        ASSERT_EQ(AudioQueueStart(queue_, nullptr), noErr);
        ASSERT_TRUE(wait_until([&] { return returned_.count() == 3; }, 3s));
        std::this_thread::sleep_for(20ms);  // a gap in the schedule
        enqueue(parts[3]);
        ASSERT_TRUE(wait_until([&] { return returned_.count() == 4; }, 3s));
        // Recorded by the time the buffer comes back.
        EXPECT_EQ(world::played(uid_), joined(parts));
        ASSERT_EQ(AudioQueueStop(queue_, 1), noErr);
        EXPECT_EQ(world::played(uid_), joined(parts));
        std::lock_guard<std::mutex> guard(returned_.mutex);
        for (AudioQueueBufferRef buffer : returned_.buffers) EXPECT_EQ(AudioQueueFreeBuffer(queue_, buffer), noErr);
        returned_.buffers.clear();
        returned_.clock.clear();
    }
}

TEST_F(AudioQueueRecording, VolumeScalesWhatReachesTheDevice) {
    bind();
    ASSERT_EQ(AudioQueueSetParameter(queue_, kAudioQueueParam_Volume, 0.5f), noErr);
    const std::vector<std::int16_t> input{1000, -1000, 3, 32767, -32768, 0};
    enqueue(input);
    ASSERT_EQ(AudioQueueStart(queue_, nullptr), noErr);
    ASSERT_TRUE(wait_until([&] { return returned_.count() == 1; }, 3s));
    EXPECT_EQ(world::played(uid_), (std::vector<std::int16_t>{500, -500, 2, 16384, -16384, 0}));
}

TEST_F(AudioQueueRecording, StopRecordsWhatPlayedSoFar) {
    bind();
    const std::vector<std::int16_t> long_buffer = noise(24000, 7);
    enqueue(long_buffer);
    start();
    std::this_thread::sleep_for(50ms);
    const double played = clock();
    ASSERT_EQ(AudioQueueStop(queue_, 1), noErr);
    const std::vector<std::int16_t> recorded = world::played(uid_);
    ASSERT_GE(recorded.size(), static_cast<std::size_t>(played));
    ASSERT_LT(recorded.size(), long_buffer.size());
    EXPECT_TRUE(std::equal(recorded.begin(), recorded.end(), long_buffer.begin()));
}

TEST_F(AudioQueueRecording, SwitchingBypassKeepsTheUntouchedPartsExact) {
    bind();
    time_pitch(1, 1.0f);
    const std::vector<std::int16_t> input = tone(440, 24000 * 6 / 10);
    for (std::size_t at = 0; at < input.size(); at += 2400)
        enqueue(std::vector<std::int16_t>(input.begin() + at, input.begin() + at + 2400));
    ASSERT_EQ(AudioQueueStart(queue_, nullptr), noErr);
    std::this_thread::sleep_for(150ms);
    set_u32(kAudioQueueProperty_TimePitchBypass, 0);
    ASSERT_EQ(AudioQueueSetParameter(queue_, kAudioQueueParam_PlayRate, 1.25f), noErr);
    std::this_thread::sleep_for(150ms);
    ASSERT_EQ(AudioQueueSetParameter(queue_, kAudioQueueParam_PlayRate, 1.0f), noErr);
    set_u32(kAudioQueueProperty_TimePitchBypass, 1);
    ASSERT_TRUE(wait_until([&] { return returned_.count() == input.size() / 2400; }, 3s));
    const std::vector<std::int16_t> recorded = world::played(uid_);
    // Shorter by what the stretch saved, and untouched on both sides of it.
    EXPECT_LT(recorded.size(), input.size() - 24000 * 0.15 * 0.25 * 0.5);
    EXPECT_GT(recorded.size(), input.size() - 24000 * 0.25 * 0.25 * 1.5);
    const std::size_t edge = 24000 / 10;
    EXPECT_TRUE(std::equal(input.begin(), input.begin() + edge, recorded.begin()));
    EXPECT_TRUE(std::equal(input.end() - edge, input.end(), recorded.end() - edge));
}

// ---- macsim played -------------------------------------------------------------------------------------------

TEST(MacsimPlayed, WritesTheRecordingAsAWavFile) {
    test_support::TempWorld world;
    const std::vector<std::int16_t> samples = noise(500, 3);
    world::append_played("Some UID", samples.data(), samples.size());
    const std::string file = world.root() + "/out.wav";
    world.macsim({"played", "Some UID", file});
    const world::Wav wav = world::read_wav(file);
    EXPECT_EQ(wav.sample_rate, 24000U);
    EXPECT_EQ(wav.channels, 1U);
    EXPECT_EQ(wav.samples, samples);

    world.macsim({"played", "Never UID", file});  // nothing played: an empty file
    EXPECT_TRUE(world::read_wav(file).samples.empty());
    EXPECT_EQ(world.macsim_result({"played", "Some UID"}).status, 2);
}

}  // namespace
}  // namespace queue_test
