#include "src/process/lifetime.h"

#include <unistd.h>

#include <stdexcept>
#include "src/cli/errors.h"
#include "src/system/processes.h"

namespace tavrel_audio {

std::atomic<bool> interrupted{false};
std::atomic<bool> stop_bound_armed{false};

extern "C" void interrupt(int) {
    // Only the first signal starts the alarm: a stream of signals must not put it off.
    if (!interrupted.exchange(true) && stop_bound_armed.load()) ::alarm(kStopBoundSeconds);
}

void Lifetime::checkAlive() const {
    if (interrupted.load()) {
        // Noticed: the command now ends in order, and gets the whole bound again for
        // its teardown (slow only under a sanitizer); a teardown that hangs is still cut.
        if (stop_bound_armed.load()) ::alarm(kStopBoundSeconds);
        fail(code::cancelled);
    }

    // Only the start time tells whether the parent is still the same process.
    if (system::start_time(parent.pid) != parent.start_time) fail(code::parent_changed);

    if (!has_target) return;
    // The path catches a process that replaced its program image in place.
    const Process now = system::process(target.pid);
    if (now.start_time != target.start_time || now.path != target.path) fail(code::process_changed);
}

}  // namespace tavrel_audio
