// AppKit: running applications are the world's records of launched apps whose process
// still lives; installed applications are the bundles under the world's Applications/.
#include "platform/api/AppKit.h"

#include <algorithm>
#include <cstdint>
#include <utility>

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

// A process's place in the running-application snapshot: a mix of its PID and start
// time (splitmix64), the same for as long as the process lives.
std::uint64_t place(const world::RunningApp& app) {
    std::uint64_t x = (std::uint64_t(std::uint32_t(app.pid)) << 32) ^ app.start_time;
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

mac::RunningApplication make_application(const world::RunningApp& app) {
    auto impl = std::make_shared<mac::RunningApplication::Impl>();
    impl->pid = app.pid;
    if (!app.bundle_identifier.empty()) impl->bundle_identifier = app.bundle_identifier;
    if (!app.executable_path.empty()) impl->executable_url = sim::file_url(app.executable_path);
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
        if (identifier == bundleIdentifier) return sim::file_url(path.string());
    return {};
}

std::vector<RunningApplication> Workspace::runningApplications() const {
    // Apple documents the order as unspecified but stable. The stand-in keeps exactly
    // that: each application has a place of its own for its whole life, which is not its
    // place in the launch order, so nothing here can come to rely on launch order.
    std::vector<std::pair<std::uint64_t, RunningApplication>> ordered;
    for (const auto& app : world::running_apps())
        if (still_running(app)) ordered.emplace_back(place(app), make_application(app));
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<RunningApplication> result;
    result.reserve(ordered.size());
    for (auto& [key, application] : ordered) result.push_back(std::move(application));
    return result;
}

}  // namespace mac
