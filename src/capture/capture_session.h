// One pass of the capture: a capture source over one list of the meeting's audio
// processes, its converter and the drain of the ring, supervised until the format or the
// meeting's processes change.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "src/capture/capture_ring.h"
#include "src/process/lifetime.h"
#include "src/system/meetings.h"

namespace tavrel_audio {

// How often a pass looks at the permission, the format, the process list and whether
// its source still runs.
inline constexpr std::chrono::milliseconds kCheckPeriod{500};

// Longest a pass waits for a cycle of its source while one of its processes runs its
// output: a device can start without error and never be called (during a Bluetooth
// profile switch, or when the tap names a process the system cannot clock).
inline constexpr std::chrono::seconds kLongestWithoutCycles{3};

// Runs one pass over the non-empty `processes` (from audio_processes), with `ring`
// (non-null) as its source's ring; after a pass whose source could not stop its audio
// thread, `ring` is empty. Announces the pass once it is running: the ready line when
// `reason` is null (the first pass), otherwise the rebuilt line with `reason`, and sets
// *announced. Returns the change that ended it: code::processes_changed when a listed
// process ended before the source could be opened (nothing announced) or a check finds
// the list changed; code::format_changed when the system announces a change of format or
// rate, a check finds one, or the audio thread met a block of another layout;
// code::capture_stalled when the source has not run a cycle for kLongestWithoutCycles
// while a process runs its output. Every other ending raises. Everything the pass made is
// released on every way out. The converted audio goes to `fd` (standard output).
const char* capture_session(const Lifetime& lifetime, const std::vector<system::AudioKey>& processes,
                            const char* reason, std::unique_ptr<CaptureRing>& ring, int fd = 1,
                            bool* announced = nullptr);

}  // namespace tavrel_audio
