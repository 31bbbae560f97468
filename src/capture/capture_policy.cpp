/*
 * Updates the caller's state on each call, so it is called once per process-list query.
 */
#include "src/capture/capture_policy.h"

#include <stdexcept>
#include "src/cli/errors.h"

namespace tavrel_audio {

OuterStep outer_step(CaptureState& state, bool empty, CaptureClock::time_point now) {
    const bool was_empty = state.previous_empty;
    state.previous_empty = empty;
    if (empty) {
        if (!state.announced) fail(code::no_meeting_audio);
        // Restarting the clock on every empty list would keep the limit from ever being reached.
        if (!was_empty) state.empty_since = now;
        if (now - state.empty_since > kLongestEmptyWait) fail(code::no_meeting_audio);
        return OuterStep::wait;
    }
    if (state.reason != nullptr) {
        auto& times = state.rebuild_times;
        while (!times.empty() && now - times.front() > kRebuildWindow) times.pop_front();
        // With rebuilds at seconds 0 to 9, one at 60 fails and one at 61 passes.
        if (times.size() >= kRebuildsPerWindow) fail(code::meeting_audio_changed);
        times.push_back(now);
    }
    return OuterStep::pass;
}

}  // namespace tavrel_audio
