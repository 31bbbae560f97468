// Waiting for a started child to become the program it executes.
#pragma once

#include <stdexcept>
#include <string>

#include "src/linux/process_records.h"
#include "tests/support/deadline.h"

namespace test_support {

// The record of `pid` once its executable is `path` (a child runs the test binary until
// its exec); a test failure (thrown) after five seconds.
inline tavrel_linux::Process wait_for_exec(int pid, const std::string& path) {
    tavrel_linux::Process record;
    const bool done = wait_until(
        [&] {
            try {
                record = tavrel_linux::process_record(pid);
                return record.path == path;
            } catch (const std::exception&) {
                return false;
            }
        },
        std::chrono::seconds(5));
    if (!done) throw std::runtime_error("process " + std::to_string(pid) + " did not become " + path);
    return record;
}

}  // namespace test_support
