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

// How long a stop signal leaves a command to end by itself once the entry has armed the
// bound: a command blocked in a platform call (a consent prompt holds one for a minute)
// or in a write to a stream nobody reads is then ended by the alarm (SIGALRM). A command
// that notices the signal (checkAlive) has as long again for its teardown.
inline constexpr unsigned kStopBoundSeconds = 2;
// Set by the entry, once, before it installs the handlers. Read by the handler.
extern std::atomic<bool> stop_bound_armed;

// The signal handler: sets `interrupted` and, on the first signal once the bound is
// armed, starts the alarm. Async-signal-safe.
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
