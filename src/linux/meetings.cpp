// The meeting applications on Linux: the catalogue's rule. Their audio keys are the
// meeting's playback streams, which the capture stream follows (capture_source.cpp).
#include <stdexcept>
#include <string>

#include "src/linux/catalogue.h"
#include "src/meeting/catalogue.h"
#include "src/system/meetings.h"

namespace tavrel_audio::system {

bool meeting(const Process& process, std::string_view application) {
    return tavrel_linux::meeting(process, std::string(application));
}

bool installed(std::string_view application) { return tavrel_linux::installed(std::string(application)); }

std::vector<RunningMeeting> running_meetings() {
    std::vector<RunningMeeting> found;
    for (const std::int32_t pid : tavrel_linux::all_pids()) {
        try {
            Process record = tavrel_linux::process_record(pid);
            for (const std::string_view id : application_ids) {
                if (tavrel_linux::meeting(record, std::string(id))) {
                    found.push_back({std::move(record), id});
                    break;
                }
            }
        } catch (const std::exception&) {
            // Gone between the listing and the read, or not ours to read.
        }
    }
    return found;
}

}  // namespace tavrel_audio::system
