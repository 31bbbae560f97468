// Process records as the system reports them (libproc on a Mac, /proc on Linux): what
// the lifetime checks and the meeting rule compare.
#pragma once

#include <cstdint>

#include "src/process/process.h"

namespace tavrel_audio::system {

// Reads the process now; raises "process_changed" when it cannot be read.
Process process(std::int32_t pid);

// Only the start time of `process(pid)`, for checks that need nothing else (the path
// costs a second read); raises as process() does.
std::uint64_t start_time(std::int32_t pid);

}  // namespace tavrel_audio::system
