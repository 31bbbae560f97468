// Process records on Linux, from /proc: the same record the tool keeps on every platform
// (pid, parent, start time in microseconds since the epoch, executable path), and what
// only Linux needs to tell a meeting's processes apart: PID namespaces (a Flatpak app
// knows itself by its sandbox PID) and the Flatpak application id of a process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/process/process.h"

namespace tavrel_linux {

using tavrel_audio::Process;

// Reads the process from /proc now. The start time is the boot time plus the start
// ticks of /proc/PID/stat; the boot time is read once per run, since /proc/stat's
// `btime` is the wall clock minus the uptime and moves by a second whenever the clock
// is stepped, while a process's start must read the same at every check. Raises
// "process_changed" when the process cannot be read (gone, or /proc denies it).
Process process_record(std::int32_t pid);

// Only the start time of process_record(pid), for checks that need nothing else.
std::uint64_t start_time(std::int32_t pid);

// process_record(pid) and start_time(pid) for the processes a run checks over and over
// (its parent and the meeting): the first call keeps the process (a pidfd and its /proc
// directory, which name it for good, whoever has its PID later), and later calls ask
// the pidfd whether it has ended and, for a record, read the exe link through the
// directory: one poll and one read in place of resolving paths and reading the stat
// twice. A kept process that has ended fails as a gone one does, a zombie too (where a
// fresh read still finds its stat); the parent PID is the one read when the process
// was kept, and the start time cannot change.
// Thread-safe; a handful of processes are kept, the longest kept first to go.
Process kept_process_record(std::int32_t pid);
std::uint64_t kept_start_time(std::int32_t pid);

// The PID of `pid` in each PID namespace it is in, outermost (the caller's) first:
// `NSpid` of /proc/PID/status. One entry for a process outside any sandbox; a Flatpak
// app's processes have two, the last being the PID the app reports about itself.
// Empty when the process cannot be read.
std::vector<std::int32_t> namespace_pids(std::int32_t pid);

// The Flatpak application id of a process: `name` in the [Application] group of the
// .flatpak-info file that Flatpak puts at the root of every sandbox. A process cannot
// choose its own root, so unlike a name it is not something any program can claim.
// None for a process outside a Flatpak sandbox, or when it cannot be read.
std::optional<std::string> flatpak_app_id(std::int32_t pid);
// The same, from the text of a .flatpak-info file.
std::optional<std::string> flatpak_app_id_from(const std::string& flatpak_info);

// Every PID in /proc now, ascending.
std::vector<std::int32_t> all_pids();

// True when `pid` is `ancestor` or one of its descendants: the walk up the parents
// reaches ancestor.pid, and that process still has ancestor's start time (so a reused
// PID is no ancestor). The walk ends at PID 1 or 0, at a process that cannot be read,
// and at a PID seen before.
bool descends_from(std::int32_t pid, const Process& ancestor);

// The host PID of the process that reports `reported` as its own PID, when that
// process is `target` or one of its descendants; none otherwise. A process outside any
// sandbox reports its host PID; one in a Flatpak sandbox its PID inside, the last entry
// of its NSpid, which is looked for among the host's processes.
std::optional<std::int32_t> host_pid(std::int32_t reported, const Process& target);

// A process handle that outlives PID reuse (pidfd_open): ended() is true from the
// moment the process has ended, even when its PID already names another process.
class ProcessWatch {
public:
    // Opens a handle on `process` and checks that the PID still has its start time.
    // Raises "process_changed" when the process is gone or is another one.
    explicit ProcessWatch(const Process& process);
    ~ProcessWatch();
    ProcessWatch(const ProcessWatch&) = delete;
    ProcessWatch& operator=(const ProcessWatch&) = delete;

    // No system call beyond one poll(2) with a zero timeout.
    bool ended() const;
    int fd() const { return fd_; }  // readable once the process has ended

private:
    int fd_ = -1;
};

}  // namespace tavrel_linux
