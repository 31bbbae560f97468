// AppKit's view of running and installed applications.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/api/Foundation.h"

class NSRunningApplication {
public:
    // The record of a running application with this PID, or none (a command-line
    // process, or a PID that no application holds).
    static std::optional<NSRunningApplication> runningApplicationWithProcessIdentifier(pid_t pid);

    pid_t processIdentifier() const { return pid_; }
    const std::optional<std::string>& bundleIdentifier() const { return bundle_identifier_; }
    // Where the application was launched from, as the launch named it. This need not
    // be the path the kernel reports for the process.
    const std::optional<NSURL>& executableURL() const { return executable_url_; }

    NSRunningApplication(pid_t pid, std::optional<std::string> bundle_identifier,
                         std::optional<NSURL> executable_url)
        : pid_(pid), bundle_identifier_(std::move(bundle_identifier)), executable_url_(std::move(executable_url)) {}

private:
    pid_t pid_;
    std::optional<std::string> bundle_identifier_;
    std::optional<NSURL> executable_url_;
};

class NSWorkspace {
public:
    static NSWorkspace& sharedWorkspace();
    // The installed application bundle with this identifier, or none.
    std::optional<NSURL> URLForApplicationWithBundleIdentifier(const std::string& bundleIdentifier) const;
    // A snapshot of the running applications, in launch order.
    std::vector<NSRunningApplication> runningApplications() const;
};
