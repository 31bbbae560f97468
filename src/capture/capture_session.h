// One pass of the capture: tap, aggregate device, converter and I/O procedure over one
// process list, supervised until the tap's format or the meeting's processes change.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "platform/api/CoreAudio.h"
#include "src/capture/capture_ring.h"
#include "src/process/lifetime.h"

namespace tavrel_audio {

// A registered I/O procedure that writes into a capture ring, stopped and destroyed on
// scope exit; null until made. Main thread only.
//
// When stopping or destroying the procedure fails, its I/O thread may still be running
// and writing into the ring. The handle then takes the ring from its owner and keeps it
// for the rest of the process instead of letting it be freed under that thread; the
// owner finds its pointer empty and makes a new ring for the next pass.
class IOProcHandle {
public:
    explicit IOProcHandle(std::unique_ptr<CaptureRing>& ring) : ring_(ring) {}
    ~IOProcHandle();
    IOProcHandle(const IOProcHandle&) = delete;
    IOProcHandle& operator=(const IOProcHandle&) = delete;

    // Registers `proc` on `device` with the ring as its client, then starts it. Raises
    // "CoreAudio error N" when either fails (a registration that exists is still undone).
    void start(AudioObjectID device, AudioDeviceIOProc proc);

private:
    std::unique_ptr<CaptureRing>& ring_;
    AudioObjectID device_ = kAudioObjectUnknown;  // the device it was registered on
    AudioDeviceIOProcID id_ = nullptr;
};

// Rings given up by I/O procedures that could not be stopped, kept reachable so that
// they are neither freed nor reported as leaks.
const std::vector<CaptureRing*>& abandoned_rings();

// Longest a pass waits for an I/O cycle while one of its processes runs its output: a
// device can start without error and never be called (during a Bluetooth profile
// switch, or when the tap names a process the system cannot clock).
inline constexpr std::chrono::seconds kLongestWithoutCycles{3};

// Runs one pass over the non-empty `processes` (ascending IDs from audio_processes),
// with `ring` (non-null) as the I/O procedure's ring; after a pass whose I/O procedure
// could not be stopped, `ring` is empty. Announces the pass once it is running: the
// ready line when `reason` is null (the first pass), otherwise the rebuilt line with
// `reason`, and sets *announced. Returns the change that ended it:
// code::processes_changed when a listed process ended before the tap could be made
// (nothing announced) or a check finds the list changed; code::format_changed when the
// system reports a change of format or rate, a check finds one, or the I/O procedure met
// a block of another layout; code::capture_stalled when the device has not called for
// kLongestWithoutCycles while a process runs its output. Every other ending raises.
// Everything the pass made is released on every way out. The converted audio goes to
// `fd` (standard output).
const char* capture_session(const Lifetime& lifetime, const std::vector<AudioObjectID>& processes, const char* reason,
                            std::unique_ptr<CaptureRing>& ring, int fd = 1, bool* announced = nullptr);

}  // namespace tavrel_audio
