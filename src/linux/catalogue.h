// The meeting applications on Linux and the rule that tells whether a process is the
// main process of one of them. Identity is where the application lives, never a name:
// its install path (what /proc/PID/exe reads for a deb or rpm install), or the Flatpak
// application id of the sandbox it runs in. Any program can call itself "zoom"; only
// root can put a program at /opt/zoom/zoom, and only Flatpak makes a sandbox's root.
//
// Microsoft Teams has had no Linux client of its own since 2022; the catalogue has the
// community Electron client. Teams in a browser tab plays through the browser, among
// every other tab's sound, so no application here can single it out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "src/linux/process_records.h"

namespace tavrel_linux {

struct MeetingApplication {
    std::string_view id;                        // "tencent", "zoom", "teams"
    std::vector<std::string_view> executables;  // the main process's install paths
    std::string_view flatpak_id;                // its Flatpak application id
};

// In the order of the tool's application ids.
const std::vector<MeetingApplication>& meeting_applications();
// The entry for `id`; null for any other word.
const MeetingApplication* find_application(std::string_view id);

// True when `process` is the main process of application `id`: its executable path is
// one of the application's install paths, byte for byte; or it runs in a Flatpak
// sandbox of the application's id and is the first process of the sandbox (its parent
// is the sandbox's init, or outside the sandbox). Reads /proc afresh; false for any
// process it cannot read and for an unknown id.
bool meeting(const Process& process, const std::string& id);

// The Flatpak installations looked at: the system one and the user's own.
std::vector<std::string> flatpak_installations();

// True when application `id` is installed: one of its install paths is an executable
// regular file, or one of `flatpak_dirs` has its application deployed
// (app/ID/current/active).
bool installed(const std::string& id, const std::vector<std::string>& flatpak_dirs = flatpak_installations());

}  // namespace tavrel_linux
