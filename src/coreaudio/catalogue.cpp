/*
 * Decides whether a process is a meeting application's main process by matching its bundle
 * identifier, executable name and executable path together. running_meetings() walks the running
 * applications, keeps those whose bundle identifier is listed, builds a process record for each
 * and labels it through meeting(). installed() starts from an application id instead and asks the
 * workspace about the bundle identifiers listed under it. Nothing is cached between calls.
 */
#include "src/coreaudio/catalogue.h"

#include <algorithm>
#include <optional>

#include "platform/api/AppKit.h"
#include "src/meeting/catalogue.h"
#include "src/system/meetings.h"
#include "src/system/processes.h"

namespace tavrel_mac {

using tavrel_audio::application_ids;
using tavrel_audio::Process;

const std::vector<std::vector<std::string>> meeting_applications{
    {std::string(application_ids[0]), "com.tencent.meeting"},
    {std::string(application_ids[1]), "us.zoom.xos"},
    {std::string(application_ids[2]), "com.microsoft.teams2", "com.microsoft.teams"},
};

const std::vector<std::string> meeting_bundle_identifiers{
    "com.tencent.meeting",
    "us.zoom.xos",
    "com.microsoft.teams2",
    "com.microsoft.teams",
};

bool meeting(const Process& process, const std::string& application) {
    const mac::RunningApplication running =
        mac::RunningApplication::runningApplicationWithProcessIdentifier(process.pid);
    if (!running) return false;
    const mac::URL url = running.executableURL();
    if (!url) return false;
    // Turning unknown ids away here lets the last return stand for the one remaining application
    // without naming it.
    if (!tavrel_audio::is_application_id(application)) return false;

    // An application may have no bundle identifier; bundle_is then answers false for every
    // identifier.
    const std::optional<std::string> bundle = running.bundleIdentifier();
    const auto bundle_is = [&](const char* identifier) { return bundle && *bundle == identifier; };
    const std::string name = url.lastPathComponent();
    // Where the launch says the executable is must be, byte for byte, where the kernel
    // says it is; nothing is normalised, so a link or a case change fails.
    const bool same_path = url.path() == process.path;

    if (application == "zoom") return bundle_is("us.zoom.xos") && name == "zoom.us" && same_path;
    if (application == "teams") {
        if (!same_path) return false;
        // Identifier and name must match as a pair: "com.microsoft.teams2" with the name
        // "Microsoft Teams" is refused.
        return (bundle_is("com.microsoft.teams2") && name == "MSTeams") ||
               (bundle_is("com.microsoft.teams") && name == "Microsoft Teams");
    }
    return same_path && bundle_is("com.tencent.meeting") && (name == "TencentMeeting" || name == "wemeetapp");
}

namespace {

bool is_meeting_bundle(const std::string& bundle_identifier) {
    return std::find(meeting_bundle_identifiers.begin(), meeting_bundle_identifiers.end(), bundle_identifier) !=
           meeting_bundle_identifiers.end();
}

}  // namespace

}  // namespace tavrel_mac

namespace tavrel_audio::system {

bool meeting(const Process& process, std::string_view application) {
    return tavrel_mac::meeting(process, std::string(application));
}

// One registered bundle identifier is enough: for Teams, i = 1 tries "com.microsoft.teams2" and i
// = 2 "com.microsoft.teams". An id without an entry gives false.
bool installed(std::string_view application) {
    for (const std::vector<std::string>& entry : tavrel_mac::meeting_applications) {
        if (entry.front() != application) continue;
        const mac::Workspace workspace = mac::Workspace::sharedWorkspace();
        // The first word of an entry is the application id; the bundle identifiers follow.
        for (std::size_t i = 1; i < entry.size(); ++i)
            if (workspace.URLForApplicationWithBundleIdentifier(entry[i])) return true;
    }
    return false;
}

// The bundle identifier is checked first, so process records are built only for likely candidates.
// An exception while one is read or matched skips that application and the walk goes on.
std::vector<RunningMeeting> running_meetings() {
    std::vector<RunningMeeting> found;
    const std::vector<mac::RunningApplication> running = mac::Workspace::sharedWorkspace().runningApplications();
    for (const mac::RunningApplication& application : running) {
        if (!tavrel_mac::is_meeting_bundle(application.bundleIdentifier().value_or(""))) continue;
        try {
            // The label is earned here, once: a process that exits before the report is
            // written keeps it.
            Process record = process(application.processIdentifier());
            // The break is needed as well as quick: a match moves the record away, so it must not
            // be tested against another id.
            for (const std::string_view id : application_ids) {
                if (tavrel_mac::meeting(record, std::string(id))) {
                    found.push_back({std::move(record), id});
                    break;
                }
            }
        } catch (...) {
        }
    }
    return found;
}

}  // namespace tavrel_audio::system
