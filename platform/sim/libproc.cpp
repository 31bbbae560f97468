// Process records, read from Linux's /proc.
//
// The start time is boot time plus the kernel's start ticks, both of which are fixed
// for the life of a process, so every read of one process gives the same value and a
// process that reuses the PID gets a different one.
//
// On a Mac each of these calls is one system call that copies a record out of the
// kernel. Here the kernel writes /proc/PID/stat out as text on every read, which costs
// several times as much, so a process's record is read once and then kept for as long
// as nothing can have changed it: the process is watched through a pidfd (one poll
// tells whether it has ended, exactly, and a PID reused since cannot be mistaken for
// it), and so is its parent (only the parent's end re-parents it). Fields that can
// change without such an event (state, process group, nice, user) are read afresh at
// least once a second. The executable's path is kept too, though reading it back from
// the kernel walks the path (a readlink of /proc/PID/exe costs several times a Mac's
// proc_pidpath): a process that replaces its program gets the new program's name as
// its command name, which is read afresh on every call (a copy of sixteen bytes), and
// the path itself is read again when that name changes and at least once a second.
// An exec of a program of the same name elsewhere is therefore seen within a second,
// where a Mac sees it at once.
#include "platform/api/libproc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/sim/world/world.h"

namespace {

constexpr int kBsdInfoSize = static_cast<int>(sizeof(proc_bsdinfo));
// MAXPATHLEN: the smallest buffer proc_pidpath takes.
constexpr std::uint32_t kSmallestPathBuffer = 1024;

// macOS process states (p_stat).
constexpr std::uint32_t kStateIdle = 1;
constexpr std::uint32_t kStateRun = 2;
constexpr std::uint32_t kStateSleep = 3;
constexpr std::uint32_t kStateStop = 4;

// A descriptor the stand-in keeps moved above the standard ones. A Mac's libproc holds
// no descriptor at all, so one of ours must not take the number of a standard stream
// the process was started without: the tool would read /proc as its standard input.
int kept(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(fd);
    return moved;
}

// A pidfd for `pid`, or -1 (gone, or a kernel without pidfds).
int open_pidfd(int pid) {
#ifdef SYS_pidfd_open
    return kept(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
    (void)pid;
    return -1;
#endif
}

bool parse_stat(int pid, std::string_view stat, uid_t uid, gid_t gid, proc_bsdinfo* info);

// The records of the processes read lately.
class Records {
public:
    // The record of `pid` now; false when it cannot be read, with *error ESRCH when the
    // process is gone and the reason otherwise (no descriptor left, for one).
    bool info(int pid, proc_bsdinfo* out, int* error) {
        std::lock_guard<std::mutex> guard(mutex_);
        sweep_now_and_then();
        const auto found = records_.find(pid);
        if (found != records_.end()) {
            Record& record = found->second;
            switch (check(record)) {
                case Check::kept:
                    *out = record.info;
                    return true;
                case Check::stale:
                    if (read(pid, record)) {
                        *out = record.info;
                        return true;
                    }
                    break;
                case Check::ended:
                    break;
            }
            // Ended, or unreadable: whatever holds the PID now is read afresh.
            forget(found);
        }
        Record fresh;
        if (!open(pid, fresh, error) || !read(pid, fresh)) {
            if (*error == 0) *error = ESRCH;
            close(fresh);
            return false;
        }
        // A new record: the ones of processes that have ended go first.
        sweep();
        if (records_.size() >= kMostProcesses) {
            for (auto& [other, record] : records_) close(record);
            records_.clear();
        }
        *out = fresh.info;
        records_[pid] = fresh;
        return true;
    }

    // The /proc/PID/exe link; its length, or -1.
    ssize_t exe(int pid, char* target, std::size_t size) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            const auto found = records_.find(pid);
            if (found != records_.end() && check(found->second) != Check::ended) {
                Record& record = found->second;
                char name[sizeof record.name];
                const ssize_t name_length = read_name(record, name);
                const auto now = std::chrono::steady_clock::now();
                if (name_length > 0 && !record.path.empty() && now - record.path_read_at <= kLongestKept &&
                    std::string_view(name, std::size_t(name_length)) == record.name_view() &&
                    record.path.size() <= size) {
                    std::memcpy(target, record.path.data(), record.path.size());
                    return static_cast<ssize_t>(record.path.size());
                }
                const ssize_t length = ::readlinkat(record.dir, "exe", target, size);
                if (length > 0) {
                    record.path.assign(target, std::min(std::size_t(length), size));
                    record.path_read_at = now;
                    record.name_length = name_length > 0 ? std::size_t(name_length) : 0;
                    std::memcpy(record.name, name, record.name_length);
                    return length;
                }
            }
        }
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%d/exe", pid);
        return ::readlink(path, target, size);
    }

private:
    struct Record {
        int dir = -1;         // /proc/PID
        int stat = -1;        // /proc/PID/stat
        int pidfd = -1;       // the process; -1 when pidfds are missing
        int parent = -1;      // its parent's pidfd; -1 when it has none to watch
        int comm = -1;        // /proc/PID/comm
        proc_bsdinfo info{};  // as last read
        std::chrono::steady_clock::time_point read_at;
        std::string path;  // the executable's, as last read; empty before
        std::chrono::steady_clock::time_point path_read_at;
        char name[64] = {};  // the command name when the path was read
        std::size_t name_length = 0;

        std::string_view name_view() const { return {name, name_length}; }
    };

    // The command name as the kernel has it now; its length, or -1.
    static ssize_t read_name(const Record& record, char (&out)[sizeof Record::name]) {
        if (record.comm < 0) return -1;
        ssize_t got;
        do {
            got = ::pread(record.comm, out, sizeof out, 0);
        } while (got < 0 && errno == EINTR);
        return got;
    }

    enum class Check { kept, stale, ended };
    // More processes than a run ever watches at once; beyond it the records start over
    // (only records that cannot be swept, without a pidfd, can pile up that far).
    static constexpr std::size_t kMostProcesses = 256;
    static constexpr std::chrono::seconds kLongestKept{1};
    // How often a call looks for records of processes that have ended.
    static constexpr std::chrono::milliseconds kSweepPeriod{100};

    // Opens the record's files; false with *error ESRCH when the process is gone, or the
    // reason the files could not be opened (a process out of descriptors).
    static bool open(int pid, Record& record, int* error) {
        *error = 0;
        // The pidfd first: the /proc files opened after it belong to the same process
        // unless it ends meanwhile, which the first check after the read catches.
        record.pidfd = open_pidfd(pid);
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%d", pid);
        record.dir = kept(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (record.dir < 0) {
            *error = errno == ENOENT ? ESRCH : errno;
            return false;
        }
        record.stat = kept(::openat(record.dir, "stat", O_RDONLY | O_CLOEXEC));
        if (record.stat < 0) *error = errno == ENOENT ? ESRCH : errno;
        record.comm = kept(::openat(record.dir, "comm", O_RDONLY | O_CLOEXEC));  // -1: the path every time
        return record.stat >= 0;
    }

    // Releases the records of processes that have ended, in one poll of their pidfds:
    // each holds five descriptors, and records kept for every process that ended would
    // run the process out of them.
    void sweep() {
        last_sweep_ = std::chrono::steady_clock::now();
        std::vector<pollfd> watched;
        std::vector<int> pids;
        for (const auto& [pid, record] : records_) {
            if (record.pidfd < 0) continue;
            watched.push_back({record.pidfd, POLLIN, 0});
            pids.push_back(pid);
        }
        if (watched.empty() || ::poll(watched.data(), static_cast<nfds_t>(watched.size()), 0) <= 0) return;
        for (std::size_t i = 0; i < watched.size(); ++i)
            if ((watched[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) forget(records_.find(pids[i]));
    }

    void sweep_now_and_then() {
        if (std::chrono::steady_clock::now() - last_sweep_ >= kSweepPeriod) sweep();
    }

    // Reads the stat file and the owner of /proc/PID into the record, and watches the
    // parent it names.
    static bool read(int pid, Record& record) {
        char text[1024];
        ssize_t got;
        do {
            got = ::pread(record.stat, text, sizeof text - 1, 0);
        } while (got < 0 && errno == EINTR);
        if (got <= 0) return false;
        text[got] = '\0';
        struct stat owner {};
        if (::fstat(record.dir, &owner) != 0) return false;
        proc_bsdinfo info{};
        if (!parse_stat(pid, text, owner.st_uid, owner.st_gid, &info)) return false;
        if (record.pidfd >= 0 && (record.parent < 0 || info.pbi_ppid != record.info.pbi_ppid)) {
            if (record.parent >= 0) ::close(record.parent);
            // PID 0 (no parent in this namespace) and 1 are never watched: they do not end.
            record.parent = info.pbi_ppid > 1 ? open_pidfd(static_cast<int>(info.pbi_ppid)) : -1;
        }
        record.info = info;
        record.read_at = std::chrono::steady_clock::now();
        // A process that ended between its pidfd and its files is no longer this one.
        return record.pidfd < 0 || check(record) != Check::ended;
    }

    static Check check(const Record& record) {
        if (record.pidfd < 0) return Check::stale;  // no way to watch it: read every time
        pollfd watched[2] = {{record.pidfd, POLLIN, 0}, {record.parent, POLLIN, 0}};
        const int count = record.parent >= 0 ? 2 : 1;
        if (::poll(watched, static_cast<nfds_t>(count), 0) < 0) return Check::stale;
        if ((watched[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) return Check::ended;
        // A parent that has gone (or could not be watched) leaves a new parent to read.
        if (count == 1 && record.info.pbi_ppid > 1) return Check::stale;
        if (count == 2 && watched[1].revents != 0) return Check::stale;
        if (std::chrono::steady_clock::now() - record.read_at > kLongestKept) return Check::stale;
        return Check::kept;
    }

    void forget(std::unordered_map<int, Record>::iterator at) {
        close(at->second);
        records_.erase(at);
    }

    static void close(const Record& record) {
        for (const int fd : {record.stat, record.comm, record.dir, record.pidfd, record.parent})
            if (fd >= 0) ::close(fd);
    }

    std::mutex mutex_;
    std::unordered_map<int, Record> records_;
    std::chrono::steady_clock::time_point last_sweep_;
};

Records& records() {
    // Never destroyed: a call from a thread that outlives static destruction still finds it.
    static auto* all = new Records;
    return *all;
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

// Decodes /proc/PID/stat ("PID (COMM) STATE PPID ..."); false for a process that has
// ended or text that does not parse.
bool parse_stat(int pid, std::string_view stat, uid_t uid, gid_t gid, proc_bsdinfo* info) {
    // "PID (COMM) STATE PPID ...": the name may hold spaces and parentheses of its own,
    // so it ends at the last ')' of the line.
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) {
        return false;
    }
    const std::string_view comm(stat.data() + open + 1, close - open - 1);
    // Fields after the name, from "state" (field 3 of proc(5)) to "starttime" (22).
    std::string_view fields[20];
    if (split_fields(stat.substr(close + 1), fields, 20) != 20 || fields[0].size() != 1) {
        return false;
    }
    const char state = fields[0].front();
    if (state == 'Z' || state == 'X' || state == 'x') {
        return false;  // exited: what is left is only a record for the parent to reap
    }
    std::uint64_t ppid = 0, pgrp = 0, start_ticks = 0;
    std::int64_t tty = 0, tpgid = 0, nice = 0;
    if (!parse_unsigned(fields[1], &ppid) || !parse_unsigned(fields[2], &pgrp) || !parse_signed(fields[4], &tty) ||
        !parse_signed(fields[5], &tpgid) || !parse_signed(fields[16], &nice) ||
        !parse_unsigned(fields[19], &start_ticks)) {
        return false;
    }

    switch (state) {
        case 'R':
            info->pbi_status = kStateRun;
            break;
        case 'T':
        case 't':
            info->pbi_status = kStateStop;
            break;
        case 'S':
        case 'D':
        case 'I':
        case 'W':
            info->pbi_status = kStateSleep;
            break;
        default:
            info->pbi_status = kStateIdle;
    }
    info->pbi_pid = static_cast<std::uint32_t>(pid);
    info->pbi_ppid = static_cast<std::uint32_t>(ppid);
    // The owner of /proc/PID is the effective user and group; the real and saved ones
    // are taken to be the same, which holds for every process the stand-in runs (and
    // saves reading /proc/PID/status, which the kernel writes out at length).
    info->pbi_uid = info->pbi_ruid = info->pbi_svuid = uid;
    info->pbi_gid = info->pbi_rgid = info->pbi_svgid = gid;
    copy_name(comm, info->pbi_comm, sizeof info->pbi_comm);
    copy_name(comm, info->pbi_name, sizeof info->pbi_name);
    info->pbi_pgid = static_cast<std::uint32_t>(pgrp);
    info->e_tdev = static_cast<std::uint32_t>(tty);
    info->e_tpgid = static_cast<std::uint32_t>(tpgid);
    info->pbi_nice = static_cast<std::int32_t>(nice);

    const std::uint64_t start = world::start_time_of(pid, start_ticks);
    info->pbi_start_tvsec = start / 1000000;
    info->pbi_start_tvusec = start % 1000000;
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

    proc_bsdinfo info{};
    int error = 0;
    if (!records().info(pid, &info, &error)) {
        errno = error;
        return 0;
    }
    std::memcpy(buffer, &info, sizeof info);
    return kBsdInfoSize;
}

int proc_pidpath(int pid, void* buffer, std::uint32_t buffersize) {
    // As XNU's libproc: a buffer smaller than MAXPATHLEN or larger than
    // PROC_PIDPATHINFO_MAXSIZE is refused whatever the path's length.
    if (buffer == nullptr || buffersize < kSmallestPathBuffer) {
        errno = ENOMEM;
        return 0;
    }
    if (buffersize > PROC_PIDPATHINFO_MAXSIZE) {
        errno = EOVERFLOW;
        return 0;
    }
    if (pid <= 0) {
        errno = ESRCH;
        return 0;
    }
    char target[PROC_PIDPATHINFO_MAXSIZE + 1];
    const ssize_t length = records().exe(pid, target, sizeof target);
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
