#include "src/capture/capture_session.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>

#include "platform/api/Foundation.h"
#include "src/capture/capture_permission.h"
#include "src/capture/conversion.h"
#include "src/capture/process_tap.h"
#include "src/cli/errors.h"
#include "src/cli/events.h"
#include "src/device/core_audio.h"
#include "src/meeting/audio_processes.h"

namespace tavrel_audio {

namespace {

// How often a pass re-reads the tap format and the process list.
constexpr std::chrono::milliseconds kCheckPeriod{500};

}  // namespace

namespace {

std::vector<CaptureRing*>& kept_rings() {
    // Never destroyed: a thread may write into the rings until the process ends.
    static auto* rings = new std::vector<CaptureRing*>();
    return *rings;
}

}  // namespace

const std::vector<CaptureRing*>& abandoned_rings() { return kept_rings(); }

IOProcHandle::~IOProcHandle() {
    if (id_ == nullptr) return;
    const OSStatus stopped = AudioDeviceStop(device_, id_);
    const OSStatus destroyed = AudioDeviceDestroyIOProcID(device_, id_);
    if (stopped != noErr || destroyed != noErr) {
        try {
            kept_rings().push_back(ring_.get());
        } catch (...) {
            // Not even room to remember it: it is leaked all the same.
        }
        (void)ring_.release();
    }
}

void IOProcHandle::start(AudioObjectID device, AudioDeviceIOProc proc) {
    AudioDeviceIOProcID id = nullptr;
    tavrel_mac::check(AudioDeviceCreateIOProcID(device, proc, ring_.get(), &id));
    device_ = device;
    id_ = id;
    tavrel_mac::check(AudioDeviceStart(device_, id_));
}

namespace {

// True when any of `processes` runs its output. An object that has gone runs nothing (the
// process list shows the change); any other failure raises "CoreAudio error N".
bool output_running(const std::vector<AudioObjectID>& processes) {
    const AudioObjectPropertyAddress where =
        tavrel_mac::address(kAudioProcessPropertyIsRunningOutput, kAudioObjectPropertyScopeGlobal);
    for (const AudioObjectID object : processes) {
        UInt32 running = 0;
        UInt32 size = sizeof running;
        const OSStatus status = AudioObjectGetPropertyData(object, &where, 0, nullptr, &size, &running);
        if (tavrel_mac::object_gone(status)) continue;
        tavrel_mac::check(status);
        if (running != 0) return true;
    }
    return false;
}

// Registers and starts the I/O procedure. The first registration of a process whose
// permission is still open shows the consent prompt and blocks for up to a minute, so
// the permission is checked right before; when the registration fails, a permission
// that went meanwhile is what is reported.
void start_io_proc(IOProcHandle& io_proc, AudioObjectID device) {
    require_capture_permission();
    try {
        io_proc.start(device, input_callback);
    } catch (const std::runtime_error&) {
        require_capture_permission();
        throw;
    }
}

}  // namespace

const char* capture_session(const Lifetime& lifetime, const std::vector<AudioObjectID>& processes, const char* reason,
                            std::unique_ptr<CaptureRing>& ring_owner, int fd, bool* announced) {
    // Declared in the order of creation, so they are released in reverse: the I/O
    // procedure is stopped before anything it can reach goes away.
    std::optional<CaptureTap> tap;
    try {
        tap.emplace(processes);
    } catch (const ProcessesGone&) {
        // A process ended between the list and the tap: the list is out of date.
        return code::processes_changed;
    }
    // The converter takes the frames as they come: the tap format's layout at the
    // device's rate.
    Conversion conversion(tap->stream_format());
    CaptureRing& ring = *ring_owner;
    ring.reset(tap->format().mBytesPerFrame);
    IOProcHandle io_proc(ring_owner);
    start_io_proc(io_proc, tap->device_id());
    std::atomic<bool>& changed = tap->change_notice();

    if (reason == nullptr)
        ready();
    else
        rebuilt(reason);
    if (announced != nullptr) *announced = true;

    auto next_check = std::chrono::steady_clock::now();
    // Since when the device has not called while a process ran its output.
    auto quiet_since = next_check;
    std::uint64_t cycles_seen = 0;
    for (;;) {
        mac::AutoreleasePool pool;
        lifetime.checkAlive();
        if (ring.overflow.load(std::memory_order_seq_cst)) fail(code::capture_backlog);
        // Before anything more is drained: what follows such a block is not this pass's format.
        if (ring.layout_changed.load(std::memory_order_seq_cst)) return code::format_changed;
        const auto now = std::chrono::steady_clock::now();
        if (now >= next_check) {
            // A permission taken back mid-run silences the tap; nothing else would show it.
            require_capture_permission();
            // The format first: when both changed, the format is the reason.
            if (tap->stream_changed()) return code::format_changed;
            if (audio_processes(lifetime.target) != processes) return code::processes_changed;
            // A tap rests while nothing it hears runs its output; a device that does not
            // call while something does has stalled, and a new one is made.
            const std::uint64_t cycles = ring.cycles.load(std::memory_order_relaxed);
            if (cycles != cycles_seen || !output_running(processes)) {
                cycles_seen = cycles;
                quiet_since = now;
            } else if (now - quiet_since >= kLongestWithoutCycles) {
                return code::capture_stalled;
            }
            next_check = std::chrono::steady_clock::now() + kCheckPeriod;
        }
        // The drain step, with a look at the system's notices between taking the frames
        // and converting them: what the system delivers after it reports a change can be
        // in the new format, and converted as the old it would be noise. A notice of
        // nothing that matters (the bits alone, a rate set to what it was) changes
        // nothing.
        if (take_waiting(ring, conversion) == 0) {
            idle_wait();
            continue;
        }
        if (changed.exchange(false, std::memory_order_seq_cst) && tap->stream_changed()) return code::format_changed;
        convert_input(conversion);
        write_converted(conversion, lifetime, fd);
    }
}

}  // namespace tavrel_audio
