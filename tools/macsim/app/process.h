// Small process helpers shared by macsim's app commands and the stand-in meeting app:
// reading a process's identity, and the one-line reports that a starting app (or
// helper) writes into a pipe once it has registered itself.
//
// Report lines: "ready PID START" once registered, "error MESSAGE" when it could not
// start, and (from macsim's intermediate child only) "spawned PID".
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/types.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/api/libproc.h"

namespace macsim_app {

using Clock = std::chrono::steady_clock;

// The start time in microseconds, as the tool computes it; none when the process has
// gone (or is a zombie).
inline std::optional<std::uint64_t> start_time(pid_t pid) {
    proc_bsdinfo info{};
    if (proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) != static_cast<int>(sizeof info))
        return std::nullopt;
    return info.pbi_start_tvsec * 1000000 + info.pbi_start_tvusec;
}

inline std::optional<pid_t> parent_of(pid_t pid) {
    proc_bsdinfo info{};
    if (proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) != static_cast<int>(sizeof info))
        return std::nullopt;
    return static_cast<pid_t>(info.pbi_ppid);
}

// The kernel's executable path; empty when it cannot be read.
inline std::string kernel_path(pid_t pid) {
    char buffer[PROC_PIDPATHINFO_MAXSIZE] = {};
    if (proc_pidpath(pid, buffer, sizeof buffer) <= 0) return {};
    return buffer;
}

// True while `pid` still names the process that started at `start`.
inline bool alive(pid_t pid, std::uint64_t start) {
    auto now = start_time(pid);
    return now && *now == start;
}

// Reads newline-terminated lines from a pipe with a deadline.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}

    // The next line without its newline; none at end of stream or when the deadline
    // passed.
    std::optional<std::string> next(Clock::time_point deadline) {
        for (;;) {
            const auto newline = buffer_.find('\n');
            if (newline != std::string::npos) {
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(left));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return std::nullopt;
            char chunk[512];
            const ssize_t got = ::read(fd_, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }

private:
    int fd_;
    std::string buffer_;
};

// In a child between fork and exec: makes `fd` the child's descriptor 3 (inheritable)
// and closes every descriptor above it, so that the new program holds no pipe of the
// program that started it. Only async-signal-safe calls.
inline void keep_only_report_fd(int fd) {
    if (fd == 3)
        ::fcntl(3, F_SETFD, 0);
    else
        ::dup2(fd, 3);
    if (::close_range(4, ~0U, 0) != 0) {
        const long limit = ::sysconf(_SC_OPEN_MAX);
        for (int other = 4; other < (limit > 0 ? limit : 1024); ++other) ::close(other);
    }
}

// Writes a whole report line (short enough to be one atomic pipe write).
inline void report(int fd, const std::string& line) {
    const std::string text = line + "\n";
    const char* bytes = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, bytes, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        bytes += written;
        left -= static_cast<std::size_t>(written);
    }
}

}  // namespace macsim_app
