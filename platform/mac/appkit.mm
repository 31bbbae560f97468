// AppKit: running applications and the installed applications the workspace knows.
#include "platform/mac/objc.h"

#include <memory>

using mac_backend::ns_string;
using mac_backend::utf8;

namespace {

mac::URL wrap(NSURL* url) {
    if (url == nil) return {};
    return mac::URL(std::make_shared<const mac::URL::Impl>(mac::URL::Impl{url}));
}

mac::RunningApplication wrap(NSRunningApplication* application) {
    if (application == nil) return {};
    return mac::RunningApplication(
        std::make_shared<const mac::RunningApplication::Impl>(mac::RunningApplication::Impl{application}));
}

}  // namespace

namespace mac {

RunningApplication RunningApplication::runningApplicationWithProcessIdentifier(pid_t pid) {
    @autoreleasepool {
        return wrap([NSRunningApplication runningApplicationWithProcessIdentifier:pid]);
    }
}

pid_t RunningApplication::processIdentifier() const { return impl_->object.processIdentifier; }

std::optional<std::string> RunningApplication::bundleIdentifier() const {
    @autoreleasepool {
        NSString* identifier = impl_->object.bundleIdentifier;
        if (identifier == nil) return std::nullopt;
        return utf8(identifier);
    }
}

URL RunningApplication::executableURL() const {
    @autoreleasepool {
        return wrap(impl_->object.executableURL);
    }
}

Workspace Workspace::sharedWorkspace() { return {}; }

URL Workspace::URLForApplicationWithBundleIdentifier(const std::string& bundleIdentifier) const {
    @autoreleasepool {
        NSString* identifier = ns_string(bundleIdentifier);
        if (identifier == nil) return {};
        return wrap([NSWorkspace.sharedWorkspace URLForApplicationWithBundleIdentifier:identifier]);
    }
}

std::vector<RunningApplication> Workspace::runningApplications() const {
    @autoreleasepool {
        std::vector<RunningApplication> result;
        for (NSRunningApplication* application in NSWorkspace.sharedWorkspace.runningApplications)
            if (RunningApplication wrapped = wrap(application)) result.push_back(std::move(wrapped));
        return result;
    }
}

}  // namespace mac
