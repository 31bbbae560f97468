// Waiting for a sound server that went away mid-run, the same way for capture and play.
#pragma once

#include <chrono>
#include <thread>

#include "src/linux/errors.h"
#include "src/process/lifetime.h"

namespace tavrel_linux {

// How long a server that went away mid-run has to come back (a restart of the user's
// PipeWire takes well under a second), and how often it is tried meanwhile.
inline constexpr std::chrono::seconds kReconnectBound{5};
inline constexpr std::chrono::milliseconds kReconnectPoll{100};

// Calls `attempt` until it answers true, every kReconnectPoll for at most
// kReconnectBound. Raises "cancelled" on a stop signal, and `give_up()` (a code) once
// the bound has passed; `attempt` may raise to end the wait at once.
template <class Attempt, class GiveUp>
void reconnect_within_bound(Attempt attempt, GiveUp give_up) {
    const auto until = std::chrono::steady_clock::now() + kReconnectBound;
    while (!attempt()) {
        if (tavrel_audio::interrupted.load()) fail(code::cancelled);
        if (std::chrono::steady_clock::now() >= until) fail(give_up());
        std::this_thread::sleep_for(kReconnectPoll);
    }
}

}  // namespace tavrel_linux
