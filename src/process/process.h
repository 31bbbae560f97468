// Processes as the system reports them (src/system/processes.h reads them), and the
// decimal arguments that name them.
#pragma once

#include <cstdint>
#include <string>

namespace tavrel_audio {

// One running process. A PID alone is no identity, since the system reuses PIDs;
// `start_time` tells two processes with the same PID apart.
struct Process {
    std::int32_t pid = 0;
    std::int32_t parent_pid = 0;
    // Microseconds since the Unix epoch, exactly as the probe report prints it as
    // "created" and as `capture` and `watch` take it back as START.
    std::uint64_t start_time = 0;
    std::string path;       // the executable, as the kernel reports it
    std::uint32_t uid = 0;  // the effective user it runs as
};

// The value of a word of ASCII digits (leading zeros allowed). Raises "invalid_argument"
// for an empty word or any other byte; a value beyond 64 bits raises the standard
// library's own out-of-range failure. Range limits are the caller's.
std::uint64_t number(const char* text);

}  // namespace tavrel_audio
