#include "src/linux/process_records.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string_view>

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
std::optional<Stat> parse_stat(std::string_view text) {
    const auto close = text.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::size_t at = close + 1;
    Stat stat;
    // Field 3 is the state; 4 the parent; 22 the start time in clock ticks since boot.
    for (int number = 3; number <= 22; ++number) {
        while (at < text.size() && text[at] == ' ') ++at;
        const std::size_t end = std::min(text.find(' ', at), text.size());
        if (at >= end) return std::nullopt;
        const std::string field(text.substr(at, end - at));
        at = end;
        if (number == 4) stat.parent_pid = static_cast<std::int32_t>(std::strtol(field.c_str(), nullptr, 10));
        if (number == 22) {
            stat.start_ticks = std::strtoull(field.c_str(), nullptr, 10);
            return stat;
        }
    }
    return std::nullopt;
}

std::optional<Stat> read_stat(std::int32_t pid) {
    return parse_stat(read_file("/proc/" + std::to_string(pid) + "/stat"));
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

namespace {

// A process held by a pidfd, which tells when it has ended, and by its /proc directory,
// through which its exe link is read: both name that process for good, whoever has its
// PID later. Its stat as read when it was kept: the start time never changes.
struct Kept {
    std::int32_t pid = 0;
    int process = -1;
    int directory = -1;
    Stat stat;
};

class KeptRecords {
public:
    ~KeptRecords() {
        for (Kept& kept : kept_) drop(kept);
    }

    // The stat of `pid`, keeping it first if need be, and its exe link too when `path`
    // is given. Raises "process_changed" once the kept process has ended (a zombie too:
    // it has stopped, only its exit status waits to be collected), letting it go. None
    // when it cannot be kept (no pidfds on this kernel): the caller reads afresh.
    std::optional<Stat> read(std::int32_t pid, std::string* path) {
        const std::lock_guard<std::mutex> lock(mutex_);
        Kept* kept = find(pid);
        if (!kept) kept = keep(pid);
        if (!kept) return std::nullopt;
        pollfd ended{kept->process, POLLIN, 0};
        bool gone = poll(&ended, 1, 0) != 0;
        if (!gone && path) {
            char link[4096];
            const ssize_t size = readlinkat(kept->directory, "exe", link, sizeof link);
            gone = size <= 0 || size >= static_cast<ssize_t>(sizeof link);
            if (!gone) path->assign(link, static_cast<std::size_t>(size));
        }
        if (gone) {
            drop(*kept);
            fail(code::process_changed);
        }
        return kept->stat;
    }

private:
    Kept* find(std::int32_t pid) {
        for (Kept& kept : kept_)
            if (kept.process >= 0 && kept.pid == pid) return &kept;
        return nullptr;
    }

    Kept* keep(std::int32_t pid) {
        Kept* slot = nullptr;
        for (Kept& kept : kept_)
            if (kept.process < 0) slot = &kept;
        if (!slot) {
            slot = &kept_[next_];
            next_ = (next_ + 1) % kept_.size();
            drop(*slot);
        }
        // The pidfd first: while its process has not ended, it holds the PID, so the
        // directory opened next is that process's (checked by the poll of each read).
        slot->process = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        const std::string directory = "/proc/" + std::to_string(pid);
        slot->directory = slot->process < 0 ? -1 : open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const auto stat = slot->directory < 0 ? std::nullopt : read_stat(pid);
        if (!stat) {
            drop(*slot);
            return nullptr;
        }
        slot->pid = pid;
        slot->stat = *stat;
        return slot;
    }

    static void drop(Kept& kept) {
        if (kept.directory >= 0) close(kept.directory);
        if (kept.process >= 0) close(kept.process);
        kept = Kept{};
    }

    std::mutex mutex_;
    std::array<Kept, 4> kept_;
    std::size_t next_ = 0;
};

KeptRecords& kept_records() {
    static KeptRecords records;
    return records;
}

}  // namespace

Process kept_process_record(std::int32_t pid) {
    if (pid <= 0) fail(code::process_changed);
    Process record;
    const auto stat = kept_records().read(pid, &record.path);
    if (!stat) return process_record(pid);
    record.pid = pid;
    record.parent_pid = stat->parent_pid;
    record.start_time = start_of(*stat);
    return record;
}

std::uint64_t kept_start_time(std::int32_t pid) {
    if (pid <= 0) fail(code::process_changed);
    const auto stat = kept_records().read(pid, nullptr);
    if (!stat) return start_time(pid);
    return start_of(*stat);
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
