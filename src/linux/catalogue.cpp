#include "src/linux/catalogue.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace tavrel_linux {

const std::vector<MeetingApplication>& meeting_applications() {
    // Install paths of the vendors' own packages: Tencent Meeting's deb; Zoom's deb and
    // rpm (ZoomLauncher starts /opt/zoom/zoom, the process that plays); the Electron
    // Teams client's deb and rpm, which install under /opt like every electron-builder
    // package.
    static const std::vector<MeetingApplication> applications{
        {"tencent", {"/opt/wemeet/bin/wemeetapp"}, "com.tencent.wemeet"},
        {"zoom", {"/opt/zoom/zoom"}, "us.zoom.Zoom"},
        {"teams", {"/opt/teams-for-linux/teams-for-linux"}, "com.github.IsmaelMartinez.teams_for_linux"},
    };
    return applications;
}

const MeetingApplication* find_application(std::string_view id) {
    for (const auto& application : meeting_applications())
        if (application.id == id) return &application;
    return nullptr;
}

namespace {

// A sandbox's init is PID 1 inside it; the first process below it is the app's own.
bool sandbox_init(std::int32_t pid) {
    const auto pids = namespace_pids(pid);
    return pids.size() > 1 && pids.back() == 1;
}

bool flatpak_main(const Process& process, std::string_view flatpak_id) {
    const auto id = flatpak_app_id(process.pid);
    if (!id || *id != flatpak_id || sandbox_init(process.pid)) return false;
    const auto parent_id = flatpak_app_id(process.parent_pid);
    return !parent_id || *parent_id != flatpak_id || sandbox_init(process.parent_pid);
}

bool executable_file(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

bool meeting(const Process& process, const std::string& id) {
    const MeetingApplication* application = find_application(id);
    if (!application) return false;
    // The record must still describe the running process: a PID that passed to another
    // process is not the meeting any more.
    try {
        if (start_time(process.pid) != process.start_time) return false;
    } catch (const std::exception&) {
        return false;
    }
    for (std::string_view executable : application->executables)
        if (process.path == executable) return true;
    return flatpak_main(process, application->flatpak_id);
}

std::vector<std::string> flatpak_installations() {
    std::vector<std::string> dirs{"/var/lib/flatpak"};
    // The user's own installation, from the password database rather than $HOME: the
    // tool takes nothing from its environment but where the sound server is.
    if (const passwd* user = getpwuid(getuid()); user && user->pw_dir)
        dirs.push_back(std::string(user->pw_dir) + "/.local/share/flatpak");
    return dirs;
}

bool installed(const std::string& id, const std::vector<std::string>& flatpak_dirs) {
    const MeetingApplication* application = find_application(id);
    if (!application) return false;
    for (std::string_view executable : application->executables)
        if (executable_file(std::string(executable))) return true;
    for (const std::string& dir : flatpak_dirs) {
        struct stat info {};
        const std::string active = dir + "/app/" + std::string(application->flatpak_id) + "/current/active";
        if (stat(active.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return true;
    }
    return false;
}

}  // namespace tavrel_linux
