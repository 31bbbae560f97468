// Process records from libproc: one system call per read on a Mac.
#include "platform/api/libproc.h"
#include "src/cli/errors.h"
#include "src/system/processes.h"

namespace tavrel_audio::system {

namespace {

proc_bsdinfo bsd_info(std::int32_t pid) {
    proc_bsdinfo info{};
    if (proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) != static_cast<int>(sizeof info))
        fail(code::process_changed);
    return info;
}

std::uint64_t start_of(const proc_bsdinfo& info) { return info.pbi_start_tvsec * 1000000 + info.pbi_start_tvusec; }

}  // namespace

std::uint64_t start_time(std::int32_t pid) { return start_of(bsd_info(pid)); }

Process process(std::int32_t pid) {
    const proc_bsdinfo info = bsd_info(pid);
    char path[PROC_PIDPATHINFO_MAXSIZE] = {};
    if (proc_pidpath(pid, path, sizeof path) <= 0) fail(code::process_changed);
    // proc_pidpath ends the path with a zero byte; the last byte stays zero regardless.
    path[sizeof path - 1] = '\0';

    Process record;
    record.pid = pid;
    record.parent_pid = static_cast<std::int32_t>(info.pbi_ppid);
    record.start_time = start_of(info);
    record.path = path;
    record.uid = info.pbi_uid;
    return record;
}

}  // namespace tavrel_audio::system
