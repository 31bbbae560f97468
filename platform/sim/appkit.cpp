// AppKit: running applications are the world's records of launched apps whose process
// still lives; installed applications are the bundles under the world's Applications/.
#include "platform/api/AppKit.h"

#include "platform/api/libproc.h"
#include "platform/sim/objc.h"
#include "platform/sim/world/world.h"

namespace {

// A record describes a live process only while its PID still names the process that
// was launched: alive, not a zombie, and with the recorded start time (PIDs are reused).
bool still_running(const world::RunningApp& app) {
    proc_bsdinfo info{};
    if (proc_pidinfo(app.pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) != static_cast<int>(sizeof info)) return false;
    return info.pbi_start_tvsec * 1000000 + info.pbi_start_tvusec == app.start_time;
}

mac::RunningApplication make_application(const world::RunningApp& app) {
    auto impl = std::make_shared<mac::RunningApplication::Impl>();
    impl->pid = app.pid;
    if (!app.bundle_identifier.empty()) impl->bundle_identifier = app.bundle_identifier;
    if (!app.executable_path.empty()) impl->executable_url = mac::URL::fileURLWithPath(app.executable_path);
    return mac::RunningApplication(std::move(impl));
}

}  // namespace

namespace mac {

RunningApplication RunningApplication::runningApplicationWithProcessIdentifier(pid_t pid) {
    for (const auto& app : world::running_apps())
        if (app.pid == pid && still_running(app)) return make_application(app);
    return {};
}

pid_t RunningApplication::processIdentifier() const { return impl_->pid; }

std::optional<std::string> RunningApplication::bundleIdentifier() const { return impl_->bundle_identifier; }

URL RunningApplication::executableURL() const { return impl_->executable_url; }

Workspace Workspace::sharedWorkspace() { return {}; }

URL Workspace::URLForApplicationWithBundleIdentifier(const std::string& bundleIdentifier) const {
    for (const auto& [path, identifier] : world::installed_bundles())
        if (identifier == bundleIdentifier) return URL::fileURLWithPath(path.string());
    return {};
}

std::vector<RunningApplication> Workspace::runningApplications() const {
    std::vector<RunningApplication> result;
    for (const auto& app : world::running_apps())
        if (still_running(app)) result.push_back(make_application(app));
    return result;
}

}  // namespace mac
