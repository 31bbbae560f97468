// Who the platform is: what the probe report says about it, and whether `capture` can
// run on it at all.
#pragma once

#include <string>
#include <string_view>

namespace tavrel_audio::system {

// The probe report's "platform": "darwin" on a Mac, "linux" on Linux.
std::string_view platform_name();

// The system's version as the probe report's "osVersion" gives it, plain text that needs
// no JSON quoting: "14.5.0" on a Mac (major.minor.patch).
std::string os_version();

// Null when `capture` can run on this system; otherwise the code it ends with before it
// looks for the meeting's audio (on a Mac, "macos_unsupported" below 14.2, which has no
// process taps).
const char* capture_unsupported();

}  // namespace tavrel_audio::system
