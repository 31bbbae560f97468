// Process records, read from Linux's /proc.
//
// The start time is boot time plus the kernel's start ticks, both of which are fixed
// for the life of a process, so every read of one process gives the same value and a
// process that reuses the PID gets a different one.
//
// On a Mac each of these calls is one system call. To cost about the same here, the
// /proc files of a process are opened once and re-read in place (pread) on every
// later call: no path is walked and nothing is opened again while the process lives.
// An open /proc file stays with the process it was opened for, so once that process is
// gone its reads fail, and the files are opened afresh for whatever holds the PID now.
#include "platform/api/libproc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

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

// A descriptor the stand-in keeps moved above the standard ones. A Mac's libproc holds
// no descriptor at all, so one of ours must not take the number of a standard stream
// the process was started without: the tool would read /proc as its standard input.
int kept(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(fd);
    return moved;
}

// The open /proc directory and stat file of the processes read lately.
class ProcFiles {
public:
    // Reads /proc/PID/stat into `stat` (ended with a zero byte) and the owner of
    // /proc/PID when it was opened (the process's effective user and group); false when
    // the process cannot be read.
    bool read_stat(int pid, char* stat, std::size_t size, uid_t* uid, gid_t* gid) {
        std::lock_guard<std::mutex> guard(mutex_);
        for (int attempt = 0; attempt < 2; ++attempt) {
            const Files& files = open(pid);
            if (files.stat >= 0 && read_all(files.stat, stat, size)) {
                *uid = files.uid;
                *gid = files.gid;
                return true;
            }
            // Gone, or the PID now names another process: open afresh once.
            forget(pid);
        }
        return false;
    }

    // Reads the /proc/PID/exe link; its length, or -1.
    ssize_t read_exe(int pid, char* target, std::size_t size) {
        std::lock_guard<std::mutex> guard(mutex_);
        for (int attempt = 0; attempt < 2; ++attempt) {
            const Files& files = open(pid);
            const ssize_t length = files.dir >= 0 ? ::readlinkat(files.dir, "exe", target, size) : -1;
            if (length > 0) return length;
            forget(pid);
        }
        return -1;
    }

private:
    struct Files {
        int dir = -1;
        int stat = -1;
        uid_t uid = 0;
        gid_t gid = 0;
    };
    // More processes than a run ever watches; beyond it the cache starts over.
    static constexpr std::size_t kMostProcesses = 256;

    const Files& open(int pid) {
        const auto found = files_.find(pid);
        if (found != files_.end()) return found->second;
        if (files_.size() >= kMostProcesses) {
            for (auto& [other, files] : files_) close(files);
            files_.clear();
        }
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%d", pid);
        Files files;
        files.dir = kept(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat owner {};
        if (files.dir >= 0 && ::fstat(files.dir, &owner) == 0) {
            files.uid = owner.st_uid;
            files.gid = owner.st_gid;
            files.stat = kept(::openat(files.dir, "stat", O_RDONLY | O_CLOEXEC));
        }
        return files_[pid] = files;
    }

    void forget(int pid) {
        const auto found = files_.find(pid);
        if (found == files_.end()) return;
        close(found->second);
        files_.erase(found);
    }

    static void close(const Files& files) {
        if (files.stat >= 0) ::close(files.stat);
        if (files.dir >= 0) ::close(files.dir);
    }

    // The whole file from its start, in one read (it is far smaller than the buffer),
    // ended with a zero byte.
    static bool read_all(int fd, char* buffer, std::size_t size) {
        ssize_t got;
        do {
            got = ::pread(fd, buffer, size - 1, 0);
        } while (got < 0 && errno == EINTR);
        if (got <= 0) return false;
        buffer[got] = '\0';
        return true;
    }

    std::mutex mutex_;
    std::unordered_map<int, Files> files_;
};

ProcFiles& proc_files() {
    // Never destroyed: a call from a thread that outlives static destruction still finds it.
    static auto* files = new ProcFiles;
    return *files;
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

    char stat_text[1024];
    uid_t uid = 0;
    gid_t gid = 0;
    if (!proc_files().read_stat(pid, stat_text, sizeof stat_text, &uid, &gid)) {
        errno = ESRCH;
        return 0;
    }
    const std::string_view stat(stat_text);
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
    if (split_fields(stat.substr(close + 1), fields, 20) != 20 || fields[0].size() != 1) {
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
    // The owner of /proc/PID is the effective user and group; the real and saved ones
    // are taken to be the same, which holds for every process the stand-in runs (and
    // saves reading /proc/PID/status, which the kernel writes out at length).
    info.pbi_uid = info.pbi_ruid = info.pbi_svuid = uid;
    info.pbi_gid = info.pbi_rgid = info.pbi_svgid = gid;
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
    char target[PROC_PIDPATHINFO_MAXSIZE + 1];
    const ssize_t length = proc_files().read_exe(pid, target, sizeof target);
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
