#include "src/capture/capture_session.h"

#include <chrono>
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

const char* capture_session(const Lifetime& lifetime, const std::vector<AudioObjectID>& processes, const char* reason,
                            std::unique_ptr<CaptureRing>& ring_owner, int fd) {
    // Declared in the order of creation, so they are released in reverse: the I/O
    // procedure is stopped before anything it can reach goes away.
    CaptureTap tap(processes);
    // The converter takes the frames as they come: the tap format's layout at the
    // device's rate.
    Conversion conversion(tap.stream_format());
    CaptureRing& ring = *ring_owner;
    ring.reset(tap.format().mBytesPerFrame);
    IOProcHandle io_proc(ring_owner);
    io_proc.start(tap.device_id(), input_callback);

    if (reason == nullptr)
        ready();
    else
        rebuilt(reason);

    auto next_check = std::chrono::steady_clock::now();
    for (;;) {
        mac::AutoreleasePool pool;
        lifetime.checkAlive();
        if (ring.overflow.load(std::memory_order_seq_cst)) fail(code::capture_backlog);
        // Before anything more is drained: what follows such a block is not this pass's format.
        if (ring.layout_changed.load(std::memory_order_seq_cst)) return code::format_changed;
        if (std::chrono::steady_clock::now() >= next_check) {
            // A permission taken back mid-run silences the tap; nothing else would show it.
            require_capture_permission();
            // The format first: when both changed, the format is the reason.
            if (tap.stream_changed()) return code::format_changed;
            if (audio_processes(lifetime.target) != processes) return code::processes_changed;
            next_check = std::chrono::steady_clock::now() + kCheckPeriod;
        }
        drain_step(ring, conversion, lifetime, fd);
    }
}

}  // namespace tavrel_audio
