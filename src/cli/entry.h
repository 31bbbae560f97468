// The entry: process-wide set-up, the command grammar, the checks of the parent and
// the target, and dispatch to exactly one command routine. It is also the one place
// where failures end, as the error line and exit status 1.
#pragma once

#include <functional>
#include <string>

#include "src/process/lifetime.h"

namespace tavrel_audio {

// The command routines the entry dispatches to; main passes the real ones, tests pass
// recorders.
struct Routines {
    std::function<void()> probe;
    std::function<void(bool request)> permission;
    std::function<void(const Lifetime& lifetime, const std::string& uid)> play;
    std::function<void(const Lifetime& lifetime)> watch;
    std::function<void(const Lifetime& lifetime)> capture;
};

struct EntryOptions {
    // Install the signal handlers and make stdout non-blocking. A test that runs the
    // entry inside its own process turns this off to keep its own signal handling and
    // stdout; nothing else differs.
    bool process_wide = true;
};

// The whole of main: returns the exit status, 0 when the routine returned, 1 after
// the error line. `--help` and `--version`, each as the only argument, print their text
// on standard output, run no routine and return 0.
int run_entry(int argc, char** argv, const Routines& routines, EntryOptions options = {});

}  // namespace tavrel_audio
