// The Core Audio process objects whose sound belongs to a meeting.
#pragma once

#include <vector>

#include "platform/api/CoreAudio.h"
#include "src/process/process.h"

namespace tavrel_mac {

// The IDs, in ascending order, of every process object whose process is `target` itself
// (same PID and start time), or whose executable lies inside the target's application
// bundle and which is either a descendant of the target or, while the target runs, a
// process of the same user other than another instance of the target's executable,
// whatever its parent. Possibly none. The order lets two results be compared
// element by element. Objects that cannot be examined (the process went away, a read
// failed) are left out. Raises "CoreAudio error N" when the list cannot be read and
// "invalid_process_inventory" for a list whose size cannot be one of IDs.
std::vector<AudioObjectID> audio_processes(const tavrel_audio::Process& target);

}  // namespace tavrel_mac
