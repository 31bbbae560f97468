// One pass of the capture: tap, aggregate device, converter and I/O procedure over one
// process list, supervised until the tap's format or the meeting's processes change.
#pragma once

#include <vector>

#include "platform/api/CoreAudio.h"
#include "src/capture/capture_ring.h"
#include "src/process/lifetime.h"

namespace tavrel_audio {

inline constexpr char kFormatChanged[] = "format_changed";
inline constexpr char kProcessesChanged[] = "processes_changed";

// A registered I/O procedure, stopped and destroyed on scope exit; null until made.
// Main thread only.
class IOProcHandle {
public:
    IOProcHandle() = default;
    ~IOProcHandle();
    IOProcHandle(const IOProcHandle&) = delete;
    IOProcHandle& operator=(const IOProcHandle&) = delete;

    // Registers `proc` with `client` on `device`, then starts it. Raises "CoreAudio
    // error N" when either fails (a registration that exists is still undone).
    void start(AudioObjectID device, AudioDeviceIOProc proc, void* client);

private:
    AudioObjectID device_ = kAudioObjectUnknown;  // the device it was registered on
    AudioDeviceIOProcID id_ = nullptr;
};

// Runs one pass over the non-empty `processes` (ascending IDs from audio_processes),
// with `ring` as the I/O procedure's ring. Announces the pass once it is running: the
// ready line when `reason` is null (the first pass), otherwise the rebuilt line with
// `reason`. Returns kFormatChanged or kProcessesChanged when a check finds that change;
// every other ending raises. Everything the pass made is released on every way out.
// The converted audio goes to `fd` (standard output).
const char* capture_session(const Lifetime& lifetime, const std::vector<AudioObjectID>& processes, const char* reason,
                            CaptureRing& ring, int fd = 1);

}  // namespace tavrel_audio
