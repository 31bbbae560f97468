// AppKit's view of running and installed applications (the Objective-C face; see
// Foundation.h for what the types are).
#pragma once

#include <sys/types.h>
#include <optional>
#include <string>
#include <vector>

#include "platform/api/Foundation.h"

namespace mac {

// NSRunningApplication.
class RunningApplication {
public:
    struct Impl;
    RunningApplication() = default;
    explicit RunningApplication(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

    // The record of a running application with this PID, or nil (a command-line
    // process, or a PID that no application holds).
    static RunningApplication runningApplicationWithProcessIdentifier(pid_t pid);

    pid_t processIdentifier() const;
    std::optional<std::string> bundleIdentifier() const;
    // Where the application was launched from, as the launch named it; nil when unknown.
    // This need not be the path the kernel reports for the process.
    URL executableURL() const;

    explicit operator bool() const { return impl_ != nullptr; }
    const std::shared_ptr<const Impl>& impl() const { return impl_; }

private:
    std::shared_ptr<const Impl> impl_;
};

// NSWorkspace.
class Workspace {
public:
    static Workspace sharedWorkspace();
    // The installed application bundle with this identifier, or nil.
    URL URLForApplicationWithBundleIdentifier(const std::string& bundleIdentifier) const;
    // A snapshot of the running applications. Their order is unspecified but stable
    // between snapshots; it is not the launch order (Apple promises no more).
    std::vector<RunningApplication> runningApplications() const;
};

}  // namespace mac
