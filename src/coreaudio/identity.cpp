// The Mac as the probe report and the entry see it, and the autorelease pool that scopes
// each pass of the tool's loops.
#include <new>
#include <string>

#include "platform/api/Foundation.h"
#include "src/cli/errors.h"
#include "src/system/identity.h"
#include "src/system/scope.h"

namespace tavrel_audio::system {

namespace {

// Process taps exist from macOS 14.2 on (AudioHardwareTapping.h); the tool runs from 12.0.
constexpr mac::OperatingSystemVersion kProcessTaps{14, 2, 0};

static_assert(sizeof(mac::AutoreleasePool) <= sizeof(void*) && alignof(mac::AutoreleasePool) <= alignof(void*),
              "PassScope keeps the pool in place");

}  // namespace

std::string_view platform_name() { return "darwin"; }

std::string os_version() {
    const mac::OperatingSystemVersion version = mac::ProcessInfo::processInfo().operatingSystemVersion();
    return std::to_string(version.majorVersion) + '.' + std::to_string(version.minorVersion) + '.' +
           std::to_string(version.patchVersion);
}

const char* capture_unsupported() {
    return mac::ProcessInfo::processInfo().isOperatingSystemAtLeastVersion(kProcessTaps) ? nullptr
                                                                                         : code::macos_unsupported;
}

PassScope::PassScope() { new (token_) mac::AutoreleasePool; }

PassScope::~PassScope() { std::launder(reinterpret_cast<mac::AutoreleasePool*>(token_))->~AutoreleasePool(); }

}  // namespace tavrel_audio::system
