#include "src/capture/capture_session.h"

#include <chrono>
#include <stdexcept>

#include "platform/api/Foundation.h"
#include "src/capture/conversion.h"
#include "src/capture/process_tap.h"
#include "src/cli/events.h"
#include "src/device/core_audio.h"
#include "src/meeting/audio_processes.h"

namespace tavrel_audio {

namespace {

// How often a pass re-reads the tap format and the process list.
constexpr std::chrono::milliseconds kCheckPeriod{500};

}  // namespace

IOProcHandle::~IOProcHandle() {
    if (id_ == nullptr) return;
    AudioDeviceStop(device_, id_);
    AudioDeviceDestroyIOProcID(device_, id_);
}

void IOProcHandle::start(AudioObjectID device, AudioDeviceIOProc proc, void* client) {
    AudioDeviceIOProcID id = nullptr;
    tavrel_mac::check(AudioDeviceCreateIOProcID(device, proc, client, &id));
    device_ = device;
    id_ = id;
    tavrel_mac::check(AudioDeviceStart(device_, id_));
}

const char* capture_session(const Lifetime& lifetime, const std::vector<AudioObjectID>& processes, const char* reason,
                            CaptureRing& ring, int fd) {
    // Declared in the order of creation, so they are released in reverse: the I/O
    // procedure is stopped before anything it can reach goes away.
    CaptureTap tap(processes);
    Conversion conversion(tap.format());
    ring.reset(tap.format().mBytesPerFrame);
    IOProcHandle io_proc;
    io_proc.start(tap.device_id(), input_callback, &ring);

    if (reason == nullptr)
        ready();
    else
        rebuilt(reason);

    auto next_check = std::chrono::steady_clock::now();
    for (;;) {
        mac::AutoreleasePool pool;
        lifetime.checkAlive();
        if (ring.overflow.load(std::memory_order_seq_cst)) throw std::runtime_error("capture_backlog");
        if (std::chrono::steady_clock::now() >= next_check) {
            // The format first: when both changed, the format is the reason.
            if (tap_format_changed(tap.format(), tap_format(tap.tap_id()))) return kFormatChanged;
            if (audio_processes(lifetime.target) != processes) return kProcessesChanged;
            next_check = std::chrono::steady_clock::now() + kCheckPeriod;
        }
        drain_step(ring, conversion, lifetime, fd);
    }
}

}  // namespace tavrel_audio
