#include "src/coreaudio/audio_processes.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include "src/cli/errors.h"
#include "src/coreaudio/properties.h"
#include "src/system/meetings.h"
#include "src/system/processes.h"

namespace tavrel_mac {

namespace {

using tavrel_audio::Process;
using tavrel_audio::system::process;
using tavrel_audio::system::start_time;

// The target's bundle directory with its trailing "/" (".../zoom.us.app/"): the first,
// outermost ".app/Contents/" counts. Empty when the path lies in no bundle. Ending at
// the "/" keeps a sibling such as ".../zoom.us.app2/" from matching.
std::string bundle_prefix(const std::string& path) {
    constexpr std::string_view marker = ".app/Contents/";
    const std::size_t at = path.find(marker);
    if (at == std::string::npos) return {};
    return path.substr(0, at + std::string_view(".app/").size());
}

// True when the object's process is the target itself, or lies inside the target's
// bundle and is either a helper of the same user (whatever its parent) or a descendant
// of the target. `target_running`: the target still runs as recorded. Raises when
// anything on the way cannot be read.
bool belongs(AudioObjectID object, const Process& target, const std::string& prefix, bool target_running) {
    Process current = process(value<pid_t>(object, kAudioProcessPropertyPID));
    if (current.pid != target.pid) {
        if (prefix.empty() || !current.path.starts_with(prefix)) return false;
        // An application's audio can come from a helper the system starts on its behalf
        // (an XPC service or a login item, whose parent is launchd), not from a child:
        // Teams renders call audio in a helper inside its bundle whose parent nothing
        // documents. What lies in the bundle and runs as the same user belongs to the
        // meeting, unless it is another instance of the application itself.
        if (target_running && current.uid == target.uid && current.path != target.path) return true;
        // Only the object's own process must lie in the bundle; the ones between it and
        // the target may live anywhere. The set ends the walk on a loop of parents.
        std::set<pid_t> visited;
        while (current.pid != target.pid && current.parent_pid >= 2) {
            if (!visited.insert(current.pid).second) break;
            current = process(current.parent_pid);
        }
    }
    // The start time tells the target from a process that has since reused its PID.
    return current.pid == target.pid && current.start_time == target.start_time;
}

// True while the target is still the process that was recorded.
bool still_running(const Process& target) {
    try {
        return start_time(target.pid) == target.start_time;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

std::vector<AudioObjectID> audio_processes(const Process& target) {
    const std::string prefix = bundle_prefix(target.path);

    // Slots the read leaves unfilled (the list shrank meanwhile) are kAudioObjectUnknown,
    // whose PID cannot be read, so they are skipped like any object that went away.
    const std::vector<AudioObjectID> objects =
        object_list(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList,
                    tavrel_audio::code::invalid_process_inventory);

    // Helpers outside the target's ancestry belong to it only while it runs: those of a
    // process that has reused its PID do not.
    const bool target_running = !prefix.empty() && still_running(target);
    std::vector<AudioObjectID> found;
    for (AudioObjectID object : objects) {
        try {
            if (belongs(object, target, prefix, target_running)) found.push_back(object);
        } catch (const std::exception&) {
            // One object that cannot be examined does not spoil the inventory.
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace tavrel_mac

namespace tavrel_audio::system {

std::vector<AudioKey> audio_processes(const Process& target) {
    const std::vector<AudioObjectID> objects = tavrel_mac::audio_processes(target);
    return {objects.begin(), objects.end()};
}

}  // namespace tavrel_audio::system
