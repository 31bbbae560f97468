// libproc process information.
#pragma once

#if defined(__APPLE__)
#include <libproc.h>
#else

#include <sys/types.h>
#include <cstdint>

extern "C" {

constexpr int PROC_PIDTBSDINFO = 3;
constexpr int PROC_PIDPATHINFO_MAXSIZE = 4096;
constexpr int MAXCOMLEN = 16;

struct proc_bsdinfo {
    std::uint32_t pbi_flags;
    std::uint32_t pbi_status;
    std::uint32_t pbi_xstatus;
    std::uint32_t pbi_pid;
    std::uint32_t pbi_ppid;
    uid_t pbi_uid;
    gid_t pbi_gid;
    uid_t pbi_ruid;
    gid_t pbi_rgid;
    uid_t pbi_svuid;
    gid_t pbi_svgid;
    std::uint32_t rfu_1;
    char pbi_comm[MAXCOMLEN];
    char pbi_name[2 * MAXCOMLEN];
    std::uint32_t pbi_nfiles;
    std::uint32_t pbi_pgid;
    std::uint32_t pbi_pjobc;
    std::uint32_t e_tdev;
    std::uint32_t e_tpgid;
    std::int32_t pbi_nice;
    std::uint64_t pbi_start_tvsec;
    std::uint64_t pbi_start_tvusec;
};
static_assert(sizeof(proc_bsdinfo) == 136);

// Returns the number of bytes written into buffer, or 0 (errno set) when the process
// cannot be read. A process that has exited and not yet been reaped cannot be read.
int proc_pidinfo(int pid, int flavor, std::uint64_t arg, void* buffer, int buffersize);
// Writes the executable's path and a zero byte; returns the path's length, or 0.
int proc_pidpath(int pid, void* buffer, std::uint32_t buffersize);
}

#endif
