#include "src/linux/process_records.h"

#include <dirent.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "src/linux/errors.h"

namespace tavrel_linux {

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Stat {
    std::int32_t parent_pid = 0;
    std::uint64_t start_ticks = 0;
};

// /proc/PID/stat: "pid (comm) state ppid ... starttime ...". The command name may hold
// spaces and parentheses, so the fields are counted from the last ')'.
std::optional<Stat> read_stat(std::int32_t pid) {
    const std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    Stat stat;
    // Field 3 is the state; 4 the parent; 22 the start time in clock ticks since boot.
    for (int number = 3; number <= 22 && fields >> field; ++number) {
        if (number == 4) stat.parent_pid = static_cast<std::int32_t>(std::strtol(field.c_str(), nullptr, 10));
        if (number == 22) {
            stat.start_ticks = std::strtoull(field.c_str(), nullptr, 10);
            return stat;
        }
    }
    return std::nullopt;
}

std::uint64_t boot_time_us() {
    static const std::uint64_t boot = [] {
        std::istringstream lines(read_file("/proc/stat"));
        std::string line;
        while (std::getline(lines, line))
            if (line.rfind("btime ", 0) == 0)
                return static_cast<std::uint64_t>(std::strtoull(line.c_str() + 6, nullptr, 10)) * 1000000;
        return std::uint64_t{0};
    }();
    return boot;
}

std::uint64_t start_of(const Stat& stat) {
    static const std::uint64_t ticks_per_second = static_cast<std::uint64_t>(sysconf(_SC_CLK_TCK));
    return boot_time_us() + stat.start_ticks * 1000000 / ticks_per_second;
}

Stat stat_or_fail(std::int32_t pid) {
    if (pid <= 0) fail(code::process_changed);
    const auto stat = read_stat(pid);
    if (!stat) fail(code::process_changed);
    return *stat;
}

}  // namespace

std::uint64_t start_time(std::int32_t pid) { return start_of(stat_or_fail(pid)); }

Process process_record(std::int32_t pid) {
    const Stat stat = stat_or_fail(pid);
    char path[4096];
    const ssize_t length = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), path, sizeof path);
    if (length <= 0 || length >= static_cast<ssize_t>(sizeof path)) fail(code::process_changed);
    // Read the stat again: the PID may have passed to a new process between the two reads.
    const auto again = read_stat(pid);
    if (!again || again->start_ticks != stat.start_ticks) fail(code::process_changed);

    Process record;
    record.pid = pid;
    record.parent_pid = stat.parent_pid;
    record.start_time = start_of(stat);
    record.path.assign(path, static_cast<std::size_t>(length));
    return record;
}

std::vector<std::int32_t> namespace_pids(std::int32_t pid) {
    std::istringstream lines(read_file("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    std::vector<std::int32_t> pids;
    while (std::getline(lines, line)) {
        if (line.rfind("NSpid:", 0) != 0) continue;
        std::istringstream values(line.substr(6));
        std::int32_t value;
        while (values >> value) pids.push_back(value);
        break;
    }
    return pids;
}

std::optional<std::string> flatpak_app_id_from(const std::string& flatpak_info) {
    std::istringstream lines(flatpak_info);
    std::string line;
    bool in_application = false;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line.front() == '[') {
            in_application = line == "[Application]";
            continue;
        }
        if (in_application && line.rfind("name=", 0) == 0) {
            std::string name = line.substr(5);
            if (name.empty()) return std::nullopt;
            return name;
        }
    }
    return std::nullopt;
}

std::optional<std::string> flatpak_app_id(std::int32_t pid) {
    // Through the process's own root: the sandbox's /.flatpak-info, or nothing on the host.
    const std::string info = read_file("/proc/" + std::to_string(pid) + "/root/.flatpak-info");
    if (info.empty()) return std::nullopt;
    return flatpak_app_id_from(info);
}

std::vector<std::int32_t> all_pids() {
    std::vector<std::int32_t> pids;
    DIR* proc = opendir("/proc");
    if (!proc) return pids;
    while (const dirent* entry = readdir(proc)) {
        const char* name = entry->d_name;
        if (*name < '1' || *name > '9') continue;
        char* end = nullptr;
        const long pid = std::strtol(name, &end, 10);
        if (*end == '\0' && pid > 0 && pid <= 0x7fffffff) pids.push_back(static_cast<std::int32_t>(pid));
    }
    closedir(proc);
    std::sort(pids.begin(), pids.end());
    return pids;
}

bool descends_from(std::int32_t pid, const Process& ancestor) {
    std::set<std::int32_t> seen;
    std::int32_t current = pid;
    while (current != ancestor.pid) {
        if (current <= 1 || !seen.insert(current).second) return false;
        const auto stat = read_stat(current);
        if (!stat) return false;
        current = stat->parent_pid;
    }
    const auto stat = read_stat(current);
    return stat && start_of(*stat) == ancestor.start_time;
}

std::optional<std::int32_t> host_pid(std::int32_t reported, const Process& target) {
    if (namespace_pids(reported).size() == 1 && descends_from(reported, target)) return reported;
    for (std::int32_t pid : all_pids()) {
        const auto pids = namespace_pids(pid);
        if (pids.size() > 1 && pids.back() == reported && descends_from(pid, target)) return pid;
    }
    return std::nullopt;
}

ProcessWatch::ProcessWatch(const Process& process) {
    fd_ = static_cast<int>(syscall(SYS_pidfd_open, process.pid, 0));
    if (fd_ < 0) fail(code::process_changed);
    // The handle is on whatever process has the PID now: make sure it is the one meant.
    try {
        if (start_time(process.pid) != process.start_time) fail(code::process_changed);
    } catch (...) {
        close(fd_);
        throw;
    }
}

ProcessWatch::~ProcessWatch() {
    if (fd_ >= 0) close(fd_);
}

bool ProcessWatch::ended() const {
    pollfd watch{fd_, POLLIN, 0};
    return poll(&watch, 1, 0) != 0;
}

}  // namespace tavrel_linux
