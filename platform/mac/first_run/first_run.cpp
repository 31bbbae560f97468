// meeting-audio-first-run: what a real Mac does where the tool depends on behaviour that
// the simulated Mac can only assume. Run it once on a new system or machine:
//
//     build/bin/meeting-audio-first-run
//
// It plays a short tone and some silence through its own audio queue on the default
// output device, taps its own process as `capture` taps a meeting, and prints one line per
// observation. Nothing here is used by the tool; docs/macos-backend.md says what each
// answer means for it.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/api/AudioToolbox.h"
#include "platform/api/CATapDescription.h"
#include "platform/api/CoreAudio.h"
#include "platform/api/CoreFoundation.h"
#include "platform/api/Foundation.h"
#include "platform/api/TCC.h"
#include "platform/api/dlfcn.h"
#include "platform/api/libproc.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kQueueRate = 24000;   // the rate `play` uses
constexpr UInt32 kQueueFrames = 2400;  // 100 ms per buffer

void report(const char* name, const std::string& value) { std::printf("%-44s %s\n", name, value.c_str()); }

std::string status_text(OSStatus status) {
    if (status == noErr) return "0 (noErr)";
    std::string text = std::to_string(status);
    const auto code = static_cast<UInt32>(status);
    char four[5] = {char(code >> 24), char(code >> 16), char(code >> 8), char(code), 0};
    bool printable = true;
    for (int i = 0; i < 4; ++i) printable = printable && four[i] >= 32 && four[i] < 127;
    if (printable) text += std::string(" ('") + four + "')";
    return text;
}

std::string timestamp_text(const AudioTimeStamp& time) {
    std::string text = "flags " + std::to_string(time.mFlags);
    if ((time.mFlags & kAudioTimeStampSampleTimeValid) != 0)
        text += ", sample time " + std::to_string(time.mSampleTime);
    else
        text += ", no valid sample time";
    return text;
}

template <typename T>
OSStatus read_property(AudioObjectID object, AudioObjectPropertySelector selector, T* value, UInt32 qualifier_size = 0,
                       const void* qualifier = nullptr) {
    const AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
    UInt32 size = sizeof(T);
    return AudioObjectGetPropertyData(object, &address, qualifier_size, qualifier, &size, value);
}

std::string format_text(const AudioStreamBasicDescription& f) {
    char text[160];
    std::snprintf(text, sizeof text, "%.0f Hz, %u channel(s), %u bytes/frame, %u bits, flags 0x%x", f.mSampleRate,
                  f.mChannelsPerFrame, f.mBytesPerFrame, f.mBitsPerChannel, f.mFormatFlags);
    return text;
}

// ---- who this process is, and the permission ------------------------------------------------

std::string process_path(pid_t pid) {
    char path[PROC_PIDPATHINFO_MAXSIZE] = {};
    return proc_pidpath(pid, path, sizeof path) > 0 ? std::string(path) : std::string("?");
}

void report_identity() {
    const mac::OperatingSystemVersion v = mac::ProcessInfo::processInfo().operatingSystemVersion();
    report("macOS", std::to_string(v.majorVersion) + "." + std::to_string(v.minorVersion) + "." +
                        std::to_string(v.patchVersion));
    report("this process", std::to_string(getpid()) + " " + process_path(getpid()));
    report("its parent", std::to_string(getppid()) + " " + process_path(getppid()));
    // The privacy decisions belong to the responsible process: the app that launched this
    // one (a terminal, or the parent app). libquarantine answers which it is; the function
    // is private, so it is looked up and may be missing.
    using Responsible = pid_t (*)(pid_t);
    auto responsible =
        reinterpret_cast<Responsible>(::dlsym(RTLD_DEFAULT, "responsibility_get_pid_responsible_for_pid"));
    if (responsible != nullptr) {
        const pid_t pid = responsible(getpid());
        report("responsible process (its grant applies)", std::to_string(pid) + " " + process_path(pid));
    } else {
        report("responsible process (its grant applies)",
               "unknown: responsibility_get_pid_responsible_for_pid missing");
    }
}

void report_permission() {
    void* framework = nullptr;
    for (const char* path : {"/System/Library/PrivateFrameworks/TCC.framework/Versions/A/TCC",
                             "/System/Library/PrivateFrameworks/TCC.framework/TCC"}) {
        if (framework == nullptr) {
            framework = mac::dlopen(path, RTLD_NOW);
            if (framework != nullptr) report("privacy framework opened at", path);
        }
    }
    if (framework == nullptr) {
        report("audio-capture preflight", "framework not found");
        return;
    }
    auto preflight = reinterpret_cast<mac::TCCAccessPreflightFunction>(mac::dlsym(framework, "TCCAccessPreflight"));
    if (preflight == nullptr) {
        report("audio-capture preflight", "TCCAccessPreflight missing");
        return;
    }
    const int answer = preflight(CFSTR("kTCCServiceAudioCapture"), nullptr);
    report("audio-capture preflight", std::to_string(answer) + (answer == 0   ? " (granted)"
                                                                : answer == 1 ? " (denied)"
                                                                              : " (not decided)"));
}

// ---- an output queue ---------------------------------------------------------------------------

struct Queue {
    AudioQueueRef queue = nullptr;
    AudioQueueTimelineRef timeline = nullptr;
    std::atomic<int> returned{0};
    double phase = 0;

    static void returned_buffer(void* self, AudioQueueRef, AudioQueueBufferRef) {
        static_cast<Queue*>(self)->returned.fetch_add(1);
    }

    OSStatus create() {
        AudioStreamBasicDescription format{};
        format.mSampleRate = kQueueRate;
        format.mFormatID = kAudioFormatLinearPCM;
        format.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
        format.mBytesPerPacket = 2;
        format.mFramesPerPacket = 1;
        format.mBytesPerFrame = 2;
        format.mChannelsPerFrame = 1;
        format.mBitsPerChannel = 16;
        OSStatus status = AudioQueueNewOutput(&format, returned_buffer, this, nullptr, nullptr, 0, &queue);
        if (status == noErr) status = AudioQueueCreateTimeline(queue, &timeline);
        return status;
    }

    // Enqueues 100 ms of a tone at `hz` (0: silence); returns the enqueue's status and
    // what it says of the buffer's start time.
    OSStatus enqueue(double hz, AudioTimeStamp* start) {
        AudioQueueBufferRef buffer = nullptr;
        OSStatus status = AudioQueueAllocateBuffer(queue, kQueueFrames * 2, &buffer);
        if (status != noErr) return status;
        auto* samples = static_cast<SInt16*>(buffer->mAudioData);
        for (UInt32 i = 0; i < kQueueFrames; ++i) {
            samples[i] = static_cast<SInt16>(hz > 0 ? 8000 * std::sin(phase) : 0);
            phase += 2 * M_PI * hz / kQueueRate;
        }
        buffer->mAudioDataByteSize = kQueueFrames * 2;
        *start = AudioTimeStamp{};
        return AudioQueueEnqueueBufferWithParameters(queue, buffer, 0, nullptr, 0, 0, 0, nullptr, nullptr, start);
    }

    std::string clock() const {
        AudioTimeStamp now{};
        Boolean discontinuity = false;
        const OSStatus status = AudioQueueGetCurrentTime(queue, timeline, &now, &discontinuity);
        if (status != noErr) return "fails with " + status_text(status);
        return timestamp_text(now) + (discontinuity ? ", discontinuity" : "");
    }

    ~Queue() {
        if (queue != nullptr) AudioQueueDispose(queue, true);
    }
};

void report_queue() {
    Queue q;
    OSStatus status = q.create();
    report("audio queue created", status_text(status));
    if (status != noErr) return;
    report("clock of a queue never started", q.clock());
    AudioTimeStamp start{};
    status = q.enqueue(0, &start);
    report("first enqueue before the start", status_text(status));
    report("  its actual start time (play needs it)", timestamp_text(start));
    status = q.enqueue(0, &start);
    report("  the second one's", timestamp_text(start));
    status = AudioQueueStart(q.queue, nullptr);
    report("start", status_text(status));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    report("clock while running", q.clock());
    status = q.enqueue(0, &start);
    report("enqueue while running: actual start time", timestamp_text(start));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    report("buffers returned after 550 ms of 300 ms", std::to_string(q.returned.load()));
    report("clock after the queue drained", q.clock());
    status = AudioQueueStop(q.queue, true);
    report("stop", status_text(status));
    report("clock of a stopped queue", q.clock());
    status = q.enqueue(0, &start);
    report("enqueue after the stop: actual start time", timestamp_text(start));
    status = AudioQueueStart(q.queue, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    report("clock after a restart (restarts at 0?)", q.clock());
}

// ---- a tap of this process -----------------------------------------------------------------

struct Delivery {
    std::atomic<std::uint64_t> calls{0};
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::uint64_t> nonzero{0};
    std::atomic<UInt32> bytes_per_frame{4};
};

OSStatus count_delivery(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input, const AudioTimeStamp*,
                        AudioBufferList*, const AudioTimeStamp*, void* client) {
    auto* delivery = static_cast<Delivery*>(client);
    delivery->calls.fetch_add(1, std::memory_order_relaxed);
    if (input == nullptr || input->mNumberBuffers == 0) return noErr;
    const AudioBuffer& buffer = input->mBuffers[0];
    delivery->frames.fetch_add(buffer.mDataByteSize / delivery->bytes_per_frame.load(std::memory_order_relaxed),
                               std::memory_order_relaxed);
    const auto* bytes = static_cast<const std::uint8_t*>(buffer.mData);
    std::uint64_t nonzero = 0;
    for (UInt32 i = 0; bytes != nullptr && i < buffer.mDataByteSize; ++i) nonzero += bytes[i] != 0;
    delivery->nonzero.fetch_add(nonzero, std::memory_order_relaxed);
    return noErr;
}

struct Phase {
    std::uint64_t calls, frames, nonzero;
    double seconds;
};

Phase measure(Delivery& delivery, std::chrono::milliseconds length) {
    const std::uint64_t calls = delivery.calls.load(), frames = delivery.frames.load(),
                        nonzero = delivery.nonzero.load();
    const auto begin = Clock::now();
    std::this_thread::sleep_for(length);
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    return {delivery.calls.load() - calls, delivery.frames.load() - frames, delivery.nonzero.load() - nonzero, seconds};
}

std::string phase_text(const Phase& p) {
    char text[160];
    std::snprintf(text, sizeof text, "%llu calls, %llu frames (%.0f frames/s), %s",
                  static_cast<unsigned long long>(p.calls), static_cast<unsigned long long>(p.frames),
                  p.seconds > 0 ? double(p.frames) / p.seconds : 0.0, p.nonzero > 0 ? "sound" : "exact zeros");
    return text;
}

void report_tap() {
    if (!mac::ProcessInfo::processInfo().isOperatingSystemAtLeastVersion({14, 2, 0})) {
        report("process tap", "not before macOS 14.2");
        return;
    }
    // A queue first, so that this process is an audio client with a process object.
    Queue player;
    if (player.create() != noErr) return;
    AudioObjectID self = kAudioObjectUnknown;
    const pid_t pid = getpid();
    OSStatus status = read_property(kAudioObjectSystemObject, kAudioHardwarePropertyTranslatePIDToProcessObject, &self,
                                    sizeof pid, &pid);
    report("own process object", status_text(status) + ", object " + std::to_string(self));
    if (status != noErr || self == kAudioObjectUnknown) return;

    const mac::TapDescription description = mac::TapDescription::initMonoMixdownOfProcesses({self});
    description.setPrivate(true);
    description.setExclusive(false);
    description.setMuteBehavior(mac::CATapUnmuted);
    description.setName("meeting-audio first run");
    AudioObjectID tap = kAudioObjectUnknown;
    status = mac::AudioHardwareCreateProcessTap(description, &tap);
    report("tap created", status_text(status));
    if (status != noErr) return;

    const mac::Dictionary aggregate_description = mac::Dictionary::dictionary({
        {kAudioAggregateDeviceNameKey, std::string("meeting-audio first run")},
        {kAudioAggregateDeviceUIDKey, "com.vostrel.meeting-audio.first-run." + mac::UUID::create().UUIDString()},
        {kAudioAggregateDeviceIsPrivateKey, true},
        {kAudioAggregateDeviceTapAutoStartKey, true},
        {kAudioAggregateDeviceTapListKey,
         mac::Dictionary::Array{mac::Dictionary::dictionary(
             {{kAudioSubTapUIDKey, description.uuid().UUIDString()}, {kAudioSubTapDriftCompensationKey, true}})}},
    });
    AudioObjectID device = kAudioObjectUnknown;
    status = mac::AudioHardwareCreateAggregateDevice(aggregate_description, &device);
    report("aggregate device created", status_text(status));
    if (status != noErr) {
        mac::AudioHardwareDestroyProcessTap(tap);
        return;
    }

    AudioStreamBasicDescription format{};
    status = read_property(tap, kAudioTapPropertyFormat, &format);
    report("tap format (declared)", status == noErr ? format_text(format) : status_text(status));
    Float64 aggregate_rate = 0, output_rate = 0;
    UInt32 frames_per_cycle = 0;
    AudioObjectID output = kAudioObjectUnknown;
    status = read_property(device, kAudioDevicePropertyNominalSampleRate, &aggregate_rate);
    report("aggregate nominal rate", status == noErr ? std::to_string(aggregate_rate) : status_text(status));
    status = read_property(device, kAudioDevicePropertyBufferFrameSize, &frames_per_cycle);
    report("aggregate frames per cycle", status == noErr ? std::to_string(frames_per_cycle) : status_text(status));
    if (read_property(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, &output) == noErr)
        status = read_property(output, kAudioDevicePropertyNominalSampleRate, &output_rate);
    report("default output device rate", status == noErr ? std::to_string(output_rate) : status_text(status));

    Delivery delivery;
    if (format.mBytesPerFrame != 0) delivery.bytes_per_frame = format.mBytesPerFrame;
    AudioDeviceIOProcID proc = nullptr;
    const auto created = Clock::now();
    status = AudioDeviceCreateIOProcID(device, count_delivery, &delivery, &proc);
    report("I/O procedure created",
           status_text(status) + " after " +
               std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - created).count()) +
               " ms");
    if (status == noErr) {
        status = AudioDeviceStart(device, proc);
        report("device started", status_text(status));
        report("tap, this process not playing (2 s)", phase_text(measure(delivery, std::chrono::seconds(2))));
        AudioTimeStamp start{};
        for (int i = 0; i < 25; ++i) player.enqueue(0, &start);
        AudioQueueStart(player.queue, nullptr);
        report("tap, this process playing zeros (2 s)", phase_text(measure(delivery, std::chrono::seconds(2))));
        AudioQueueStop(player.queue, true);
        for (int i = 0; i < 25; ++i) player.enqueue(440, &start);
        AudioQueueStart(player.queue, nullptr);
        const Phase tone = measure(delivery, std::chrono::seconds(2));
        report("tap, this process playing 440 Hz (2 s)", phase_text(tone));
        report("  sound in the tap means the grant applies", tone.nonzero > 0 ? "yes" : "no: exact zeros");
        AudioQueueStop(player.queue, true);
        AudioDeviceStop(device, proc);
        AudioDeviceDestroyIOProcID(device, proc);
    }
    AudioHardwareDestroyAggregateDevice(device);
    mac::AudioHardwareDestroyProcessTap(tap);
}

}  // namespace

int main() {
    mac::AutoreleasePool pool;
    std::printf("meeting-audio first run: what this Mac does where the tool depends on it\n\n");
    report_identity();
    report_permission();
    std::printf("\n");
    report_queue();
    std::printf("\n");
    report_tap();
    return 0;
}
