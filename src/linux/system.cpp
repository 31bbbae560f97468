// Linux as the probe report and the entry see it, its process records, and what it has
// in place of a Mac's autorelease pools and capture permission.
#include <sys/utsname.h>

#include <string>

#include "src/linux/process_records.h"
#include "src/system/identity.h"
#include "src/system/permission.h"
#include "src/system/processes.h"
#include "src/system/scope.h"

namespace tavrel_audio::system {

std::string_view platform_name() { return "linux"; }

std::string os_version() {
    // The kernel's release ("6.1.0-18-amd64"): the one version every Linux system has,
    // whatever the distribution. The report writes it unquoted, so only the characters a
    // release is made of pass.
    utsname names{};
    if (uname(&names) != 0) return "";
    std::string release;
    for (const char* c = names.release; *c != '\0'; ++c) {
        const char ch = *c;
        const bool plain = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                           ch == '.' || ch == '-' || ch == '_' || ch == '+' || ch == '~';
        if (plain) release += ch;
    }
    return release;
}

// Capture needs a PipeWire server, which is found (or not) when capture looks for the
// meeting's streams; nothing about the system itself rules it out.
const char* capture_unsupported() { return nullptr; }

// Nothing the platform hands back needs releasing at the end of a pass.
PassScope::PassScope() = default;
PassScope::~PassScope() = default;

// A Linux sound server lets every client of the user's session hear every other client:
// there is no permission to ask, and nothing can take it away.
const char* preflight_capture_permission() { return "granted"; }
const char* request_capture_permission() { return "granted"; }

// Asked on every pass of the loops, for the parent and the meeting: through /proc
// directories kept open.
Process process(std::int32_t pid) { return tavrel_linux::kept_process_record(pid); }

std::uint64_t start_time(std::int32_t pid) { return tavrel_linux::kept_start_time(pid); }

}  // namespace tavrel_audio::system
