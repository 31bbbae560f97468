// The decisions of the capture command's outer loop, as pure functions of the loop's
// state and the time, so the waits and windows can be checked without waiting them out.
#pragma once

#include <chrono>
#include <deque>

namespace tavrel_audio {

using CaptureClock = std::chrono::steady_clock;

// Longest unbroken run of empty process lists after a pass before the command gives up
// (exactly this long still waits).
inline constexpr std::chrono::nanoseconds kLongestEmptyWait = std::chrono::seconds(30);
// Rebuilds are counted inside a sliding window this long (an entry exactly this old
// still counts) ...
inline constexpr std::chrono::nanoseconds kRebuildWindow = std::chrono::seconds(60);
// ... and a rebuild is refused once this many lie inside it.
inline constexpr std::size_t kRebuildsPerWindow = 10;

// Command state of the outer loop. Main thread only.
struct CaptureState {
    // Null until the first pass has ended; then the code that ended the latest pass.
    const char* reason = nullptr;
    // A pass has written the ready line. A first pass can end before it does (its
    // processes changed while it was being made); the next one is still the first to
    // announce itself.
    bool announced = false;
    // When recent rebuilds were admitted, oldest first; the first pass is not one.
    std::deque<CaptureClock::time_point> rebuild_times;
    // When the current run of empty process lists began.
    CaptureClock::time_point empty_since{};
    bool previous_empty = false;
};

enum class OuterStep { wait, pass };

// One outer iteration's rules for a process list that is `empty` or not, queried at
// `now`: wait (sleep, then query again) or run a pass. A rebuild pass (one after a pass
// ended) is recorded in the state's rebuild times. Raises "no_meeting_audio" for an empty
// list before any pass announced itself or after more than kLongestEmptyWait of empty lists, and
// "meeting_audio_changed" when kRebuildsPerWindow rebuilds already lie inside the window.
OuterStep outer_step(CaptureState& state, bool empty, CaptureClock::time_point now);

}  // namespace tavrel_audio
