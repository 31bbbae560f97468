#include "src/capture/capture.h"

#include <chrono>
#include <memory>
#include <thread>

#include "src/capture/capture_permission.h"
#include "src/capture/capture_policy.h"
#include "src/capture/capture_ring.h"
#include "src/capture/capture_session.h"
#include "src/system/meetings.h"
#include "src/system/scope.h"

namespace tavrel_audio {

namespace {

// How often the process list is queried again while the meeting has no audio process.
constexpr std::chrono::milliseconds kEmptyPoll{100};

}  // namespace

void capture_command(const Lifetime& lifetime) {
    // One ring for the whole command, on the heap (1 MiB); each pass resets it. A pass
    // whose source could not stop its audio thread leaves the ring to that thread, and
    // the next pass gets a new one.
    std::unique_ptr<CaptureRing> ring;
    CaptureState state;
    for (;;) {
        system::PassScope scope;
        lifetime.checkAlive();
        // Before every pass, and before the meeting's audio is looked for: a missing
        // permission needs the user, so it is reported at once rather than after a wait
        // for a meeting that would then stream silence.
        require_capture_permission();
        const std::vector<system::AudioKey> processes = system::audio_processes(lifetime.target);
        const auto now = CaptureClock::now();
        if (outer_step(state, processes.empty(), now) == OuterStep::wait) {
            std::this_thread::sleep_for(kEmptyPoll);
            continue;
        }
        if (!ring) ring = std::make_unique<CaptureRing>();
        state.reason =
            capture_session(lifetime, processes, state.announced ? state.reason : nullptr, ring, 1, &state.announced);
    }
}

}  // namespace tavrel_audio
