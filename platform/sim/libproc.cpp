// Process records, read from Linux's /proc.
//
// The start time is boot time plus the kernel's start ticks, both of which are fixed
// for the life of a process, so every read of one process gives the same value and a
// process that reuses the PID gets a different one.
#include "platform/api/libproc.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr int kBsdInfoSize = static_cast<int>(sizeof(proc_bsdinfo));

// macOS process states (p_stat).
constexpr std::uint32_t kStateIdle = 1;
constexpr std::uint32_t kStateRun = 2;
constexpr std::uint32_t kStateSleep = 3;
constexpr std::uint32_t kStateStop = 4;

// Reads a small /proc file whole; false when it cannot be opened or read.
bool read_proc_file(const char* path, std::string* out) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out->clear();
    char chunk[4096];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const int saved = errno;
            ::close(fd);
            errno = saved;
            return false;
        }
        if (got == 0) break;
        out->append(chunk, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return true;
}

// Whole seconds since the epoch at boot. Read once per process: the kernel moves it
// when the wall clock is stepped, and the start time of one process must not change
// between reads.
std::uint64_t boot_time() {
    static const std::uint64_t seconds = [] {
        std::string text;
        if (!read_proc_file("/proc/stat", &text)) return std::uint64_t{0};
        const auto at = text.find("\nbtime ");
        if (at == std::string::npos) return std::uint64_t{0};
        unsigned long long value = 0;
        if (std::sscanf(text.c_str() + at + 7, "%llu", &value) != 1) return std::uint64_t{0};
        return static_cast<std::uint64_t>(value);
    }();
    return seconds;
}

std::uint64_t clock_ticks() {
    static const std::uint64_t ticks = [] {
        const long value = ::sysconf(_SC_CLK_TCK);
        return value > 0 ? static_cast<std::uint64_t>(value) : std::uint64_t{100};
    }();
    return ticks;
}

// Splits the whitespace-separated fields of `text` into up to `count` views.
int split_fields(std::string_view text, std::string_view* fields, int count) {
    int found = 0;
    std::size_t at = 0;
    while (found < count) {
        at = text.find_first_not_of(" \n", at);
        if (at == std::string_view::npos) break;
        std::size_t end = text.find_first_of(" \n", at);
        if (end == std::string_view::npos) end = text.size();
        fields[found++] = text.substr(at, end - at);
        at = end;
    }
    return found;
}

bool parse_unsigned(std::string_view text, std::uint64_t* out) {
    if (text.empty()) return false;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    *out = value;
    return true;
}

bool parse_signed(std::string_view text, std::int64_t* out) {
    bool negative = false;
    if (!text.empty() && text.front() == '-') {
        negative = true;
        text.remove_prefix(1);
    }
    std::uint64_t magnitude = 0;
    if (!parse_unsigned(text, &magnitude)) return false;
    *out = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    return true;
}

void copy_name(std::string_view name, char* out, std::size_t size) {
    const std::size_t length = name.size() < size - 1 ? name.size() : size - 1;
    std::memcpy(out, name.data(), length);
    out[length] = '\0';
}

// The real, effective and saved IDs from a "Uid:" or "Gid:" line of /proc/PID/status.
bool status_ids(const std::string& status, const char* key, std::uint32_t ids[3]) {
    const auto at = status.find(key);
    if (at == std::string::npos) return false;
    unsigned int real = 0, effective = 0, saved = 0;
    if (std::sscanf(status.c_str() + at + std::strlen(key), "%u %u %u", &real, &effective, &saved) != 3) return false;
    ids[0] = real;
    ids[1] = effective;
    ids[2] = saved;
    return true;
}

}  // namespace

extern "C" {

int proc_pidinfo(int pid, int flavor, std::uint64_t arg, void* buffer, int buffersize) {
    (void)arg;
    if (flavor != PROC_PIDTBSDINFO || buffer == nullptr) {
        errno = EINVAL;
        return 0;
    }
    if (buffersize != kBsdInfoSize) {
        errno = buffersize < kBsdInfoSize ? ENOMEM : EINVAL;
        return 0;
    }
    if (pid <= 0) {
        errno = ESRCH;
        return 0;
    }

    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    std::string stat;
    if (!read_proc_file(path, &stat)) {
        errno = ESRCH;
        return 0;
    }
    // "PID (COMM) STATE PPID ...": the name may hold spaces and parentheses of its own,
    // so it ends at the last ')' of the line.
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) {
        errno = ESRCH;
        return 0;
    }
    const std::string_view comm(stat.data() + open + 1, close - open - 1);
    // Fields after the name, from "state" (field 3 of proc(5)) to "starttime" (22).
    std::string_view fields[20];
    if (split_fields(std::string_view(stat).substr(close + 1), fields, 20) != 20 || fields[0].size() != 1) {
        errno = ESRCH;
        return 0;
    }
    const char state = fields[0].front();
    if (state == 'Z' || state == 'X' || state == 'x') {
        errno = ESRCH;  // exited: what is left is only a record for the parent to reap
        return 0;
    }
    std::uint64_t ppid = 0, pgrp = 0, start_ticks = 0;
    std::int64_t tty = 0, tpgid = 0, nice = 0;
    if (!parse_unsigned(fields[1], &ppid) || !parse_unsigned(fields[2], &pgrp) || !parse_signed(fields[4], &tty) ||
        !parse_signed(fields[5], &tpgid) || !parse_signed(fields[16], &nice) ||
        !parse_unsigned(fields[19], &start_ticks)) {
        errno = ESRCH;
        return 0;
    }

    proc_bsdinfo info{};
    std::snprintf(path, sizeof path, "/proc/%d/status", pid);
    std::string status;
    std::uint32_t uids[3] = {0, 0, 0}, gids[3] = {0, 0, 0};
    if (!read_proc_file(path, &status) || !status_ids(status, "\nUid:", uids) || !status_ids(status, "\nGid:", gids)) {
        errno = ESRCH;  // went away between the two reads
        return 0;
    }

    switch (state) {
        case 'R':
            info.pbi_status = kStateRun;
            break;
        case 'T':
        case 't':
            info.pbi_status = kStateStop;
            break;
        case 'S':
        case 'D':
        case 'I':
        case 'W':
            info.pbi_status = kStateSleep;
            break;
        default:
            info.pbi_status = kStateIdle;
    }
    info.pbi_pid = static_cast<std::uint32_t>(pid);
    info.pbi_ppid = static_cast<std::uint32_t>(ppid);
    info.pbi_ruid = uids[0];
    info.pbi_uid = uids[1];
    info.pbi_svuid = uids[2];
    info.pbi_rgid = gids[0];
    info.pbi_gid = gids[1];
    info.pbi_svgid = gids[2];
    copy_name(comm, info.pbi_comm, sizeof info.pbi_comm);
    copy_name(comm, info.pbi_name, sizeof info.pbi_name);
    info.pbi_pgid = static_cast<std::uint32_t>(pgrp);
    info.e_tdev = static_cast<std::uint32_t>(tty);
    info.e_tpgid = static_cast<std::uint32_t>(tpgid);
    info.pbi_nice = static_cast<std::int32_t>(nice);

    // Boot time in µs plus the ticks in µs, split so that the product cannot overflow.
    const std::uint64_t hz = clock_ticks();
    const std::uint64_t start =
        boot_time() * 1000000 + (start_ticks / hz) * 1000000 + (start_ticks % hz) * 1000000 / hz;
    info.pbi_start_tvsec = start / 1000000;
    info.pbi_start_tvusec = start % 1000000;

    std::memcpy(buffer, &info, sizeof info);
    return kBsdInfoSize;
}

int proc_pidpath(int pid, void* buffer, std::uint32_t buffersize) {
    if (buffer == nullptr || buffersize == 0) {
        errno = EINVAL;
        return 0;
    }
    if (pid <= 0) {
        errno = ESRCH;
        return 0;
    }
    char link[64];
    std::snprintf(link, sizeof link, "/proc/%d/exe", pid);
    char target[PROC_PIDPATHINFO_MAXSIZE + 1];
    const ssize_t length = ::readlink(link, target, sizeof target);
    if (length <= 0) {
        errno = ESRCH;  // gone, or exited and not yet reaped
        return 0;
    }
    if (static_cast<std::size_t>(length) >= sizeof target || static_cast<std::uint32_t>(length) >= buffersize) {
        errno = ENOMEM;
        return 0;
    }
    std::memcpy(buffer, target, static_cast<std::size_t>(length));
    static_cast<char*>(buffer)[length] = '\0';
    return static_cast<int>(length);
}
}
