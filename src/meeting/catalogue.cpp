#include "src/meeting/catalogue.h"

#include <optional>

#include "platform/api/AppKit.h"

namespace tavrel_audio {

bool is_application_id(std::string_view id) {
    for (const std::string_view known : application_ids)
        if (id == known) return true;
    return false;
}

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
    if (!is_application_id(application)) return false;

    const std::optional<std::string> bundle = running.bundleIdentifier();
    const auto bundle_is = [&](const char* identifier) { return bundle && *bundle == identifier; };
    const std::string name = url.lastPathComponent();
    // Where the launch says the executable is must be, byte for byte, where the kernel
    // says it is; nothing is normalised, so a link or a case change fails.
    const bool same_path = url.path() == process.path;

    if (application == "zoom") return bundle_is("us.zoom.xos") && name == "zoom.us" && same_path;
    if (application == "teams") {
        if (!same_path) return false;
        return (bundle_is("com.microsoft.teams2") && name == "MSTeams") ||
               (bundle_is("com.microsoft.teams") && name == "Microsoft Teams");
    }
    return same_path && bundle_is("com.tencent.meeting") && (name == "TencentMeeting" || name == "wemeetapp");
}

}  // namespace tavrel_audio
