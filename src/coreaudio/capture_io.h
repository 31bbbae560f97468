// Everything of capture that runs on, or stays reachable from, the aggregate device's
// real-time I/O thread: the I/O procedure, the handle that registers and stops it, and the
// rings kept for procedures that could not be stopped. The no-allocation, no-lock review
// of the capture direction reads this file and the ring's producer half
// (src/capture/capture_ring.cpp).
#pragma once

#include <memory>
#include <vector>

#include "platform/api/CoreAudio.h"
#include "src/capture/capture_ring.h"

namespace tavrel_mac {

using tavrel_audio::CaptureRing;

// The aggregate device's I/O procedure; `client` is the CaptureRing. Counts the cycle,
// then pushes the one input buffer into the ring, whole or not at all. A block that comes
// as more than one buffer (the device's streams changed) or is not a whole number of
// frames marks the layout changed; from then on nothing is copied. A block that does not
// fit or has no data is refused and sets `overflow`. An absent list, a list without
// buffers and an empty buffer are ignored.
// Runs on the real-time thread: no allocation, lock or logging; the only system call is
// the ring's wake-up, for a main thread that waits. Always 0.
OSStatus input_callback(AudioObjectID device, const AudioTimeStamp* now, const AudioBufferList* input,
                        const AudioTimeStamp* input_time, AudioBufferList* output, const AudioTimeStamp* output_time,
                        void* client) noexcept;

// A registered I/O procedure that writes into a capture ring, stopped and destroyed on
// scope exit; null until made. Main thread only.
//
// When stopping or destroying the procedure fails, its I/O thread may still be running
// and writing into the ring. The handle then takes the ring from its owner and keeps it
// (kept_rings) for the rest of the process instead of letting it be freed under that
// thread; the owner finds its pointer empty and makes a new ring for the next pass.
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
// they are neither freed nor reported as leaks. Main thread only.
const std::vector<CaptureRing*>& kept_rings();

}  // namespace tavrel_mac
