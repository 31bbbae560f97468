// Reading the process records of children the test has started, as the kernel and the
// stand-in's libproc report them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/api/libproc.h"
#include "src/process/process.h"
#include "src/system/processes.h"
#include "tests/support/deadline.h"

namespace test_support {

// The child's record once it runs `program`: right after fork it is still a copy of the
// test, and only its own program's record means anything.
inline tavrel_audio::Process after_exec(pid_t pid, const std::string& program) {
    tavrel_audio::Process record;
    wait_until([&] { return (record = tavrel_audio::system::process(pid)).path == program; }, 5s);
    return record;
}

// The start time proc_pidinfo reports, in microseconds since the epoch; none when the
// process cannot be read.
inline std::optional<std::uint64_t> start_time(pid_t pid) {
    proc_bsdinfo info{};
    if (proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) != static_cast<int>(sizeof info))
        return std::nullopt;
    return info.pbi_start_tvsec * 1000000 + info.pbi_start_tvusec;
}

// The executable the kernel reports for `pid`; "" when it cannot be read.
inline std::string kernel_path(pid_t pid) {
    char buffer[PROC_PIDPATHINFO_MAXSIZE] = {};
    return proc_pidpath(pid, buffer, sizeof buffer) > 0 ? buffer : "";
}

}  // namespace test_support
