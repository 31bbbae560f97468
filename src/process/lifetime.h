// The two processes a supervised run depends on, and the check that they are still
// the same ones.
#pragma once

#include <atomic>

#include "src/process/process.h"

namespace tavrel_audio {

// Set by `interrupt` (SIGINT, SIGTERM) and never reset. Written by the signal handler,
// which may run on any thread of the process (an audio thread among them), read by
// `Lifetime::checkAlive` and the waits of the main thread. A lock-free atomic, so the
// handler may touch it and the two threads do not race.
extern std::atomic<bool> interrupted;
static_assert(std::atomic<bool>::is_always_lock_free);

// The signal handler: sets `interrupted` and nothing else.
extern "C" void interrupt(int signal);

// Built once by the entry (parent first, then the target for `capture` and `watch`)
// and lent to everyone else by const reference.
struct Lifetime {
    Process parent;
    Process target;  // empty unless has_target
    bool has_target = false;

    // Returns when nothing has changed; otherwise raises, first match wins:
    // "cancelled" after a signal, "process_changed" when the parent cannot be read,
    // "parent_changed" when its PID now belongs to another process, and
    // "process_changed" when the target cannot be read or has another start time or
    // executable path.
    void checkAlive() const;
};

}  // namespace tavrel_audio
