// Reading the process record of a child the test has just started.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <string>
#include <thread>

#include "src/process/process.h"

namespace test_support {

// The child's record once it runs `program`: right after fork it is still a copy of the
// test, and only its own program's record means anything.
inline tavrel_audio::Process after_exec(pid_t pid, const std::string& program) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    tavrel_audio::Process record = tavrel_audio::process(pid);
    while (record.path != program && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        record = tavrel_audio::process(pid);
    }
    return record;
}

}  // namespace test_support
