// AppKit: running applications are the world's records of launched apps whose process
// still lives; installed applications are the bundles under the world's Applications/.
#include "platform/api/AppKit.h"

#include "platform/api/libproc.h"
#include "platform/sim/world/world.h"

namespace {

// A record describes a live process only while its PID still names the process that
// was launched: alive, not a zombie, and with the recorded start time (PIDs are reused).
bool still_running(const world::RunningApp& app) {
    proc_bsdinfo info{};
    if (proc_pidinfo(app.pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) != static_cast<int>(sizeof info)) return false;
    return info.pbi_start_tvsec * 1000000 + info.pbi_start_tvusec == app.start_time;
}

NSRunningApplication make_application(const world::RunningApp& app) {
    std::optional<std::string> bundle_identifier;
    if (!app.bundle_identifier.empty()) bundle_identifier = app.bundle_identifier;
    std::optional<NSURL> executable_url;
    if (!app.executable_path.empty()) executable_url = NSURL::fileURLWithPath(app.executable_path);
    return NSRunningApplication(app.pid, std::move(bundle_identifier), std::move(executable_url));
}

}  // namespace

std::optional<NSRunningApplication> NSRunningApplication::runningApplicationWithProcessIdentifier(pid_t pid) {
    for (const auto& app : world::running_apps())
        if (app.pid == pid && still_running(app)) return make_application(app);
    return std::nullopt;
}

NSWorkspace& NSWorkspace::sharedWorkspace() {
    static NSWorkspace workspace;
    return workspace;
}

std::optional<NSURL> NSWorkspace::URLForApplicationWithBundleIdentifier(const std::string& bundleIdentifier) const {
    for (const auto& [path, identifier] : world::installed_bundles())
        if (identifier == bundleIdentifier) return NSURL::fileURLWithPath(path.string());
    return std::nullopt;
}

std::vector<NSRunningApplication> NSWorkspace::runningApplications() const {
    std::vector<NSRunningApplication> result;
    for (const auto& app : world::running_apps())
        if (still_running(app)) result.push_back(make_application(app));
    return result;
}
