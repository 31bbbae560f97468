// Process records read from the kernel, against real processes.
#include "platform/api/libproc.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim/world/world.h"
#include "tests/support/deadline.h"

namespace {

using namespace std::chrono_literals;

int read_info(pid_t pid, proc_bsdinfo* info) {
    *info = proc_bsdinfo{};
    return proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, info, sizeof *info);
}

std::uint64_t start_of(const proc_bsdinfo& info) { return info.pbi_start_tvsec * 1000000 + info.pbi_start_tvusec; }

std::uint64_t wall_clock_us() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// A child that names itself `name` and then waits until the test lets it go. The
// constructor returns once the name is set.
class NamedChild {
public:
    explicit NamedChild(const char* name) {
        int release[2], named[2];
        if (::pipe(release) != 0 || ::pipe(named) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(release[1]);
            ::close(named[0]);
            ::prctl(PR_SET_NAME, name, 0, 0, 0);
            (void)!::write(named[1], "n", 1);
            char byte;
            while (::read(release[0], &byte, 1) < 0 && errno == EINTR) {
            }
            ::_exit(0);
        }
        ::close(release[0]);
        ::close(named[1]);
        release_ = release[1];
        char byte;
        while (::read(named[0], &byte, 1) < 0 && errno == EINTR) {
        }
        ::close(named[0]);
    }
    ~NamedChild() {
        ::close(release_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int release_ = -1;
};

std::string comm_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

TEST(ProcInfo, DescribesTheCallingProcess) {
    proc_bsdinfo info;
    ASSERT_EQ(read_info(::getpid(), &info), 136);
    EXPECT_EQ(info.pbi_pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(info.pbi_ppid, static_cast<std::uint32_t>(::getppid()));
    EXPECT_EQ(info.pbi_uid, ::geteuid());
    EXPECT_EQ(info.pbi_ruid, ::getuid());
    EXPECT_EQ(info.pbi_gid, ::getegid());
    EXPECT_EQ(std::string(info.pbi_comm), comm_of(::getpid()).substr(0, MAXCOMLEN - 1));
    EXPECT_LT(info.pbi_start_tvusec, 1000000u);
    EXPECT_LE(start_of(info), wall_clock_us());

    proc_bsdinfo parent;
    ASSERT_EQ(read_info(::getppid(), &parent), 136);
    EXPECT_EQ(parent.pbi_pid, static_cast<std::uint32_t>(::getppid()));
    EXPECT_LE(start_of(parent), start_of(info));
}

TEST(ProcInfo, StartTimeIsTheSameOnEveryRead) {
    proc_bsdinfo first, second;
    ASSERT_EQ(read_info(::getpid(), &first), 136);
    std::this_thread::sleep_for(30ms);
    ASSERT_EQ(read_info(::getpid(), &second), 136);
    EXPECT_EQ(start_of(first), start_of(second));
}

// Start times rest on the boot time, which every process of this boot takes from one
// record: the kernel's own figure can move by a second while the machine runs, and two
// processes would then disagree on the start time of a third.
TEST(ProcInfo, BootTimeIsOneRecordForTheWholeBoot) {
    const std::uint64_t boot = world::boot_seconds();
    std::string boot_id, btime_line, recorded;
    std::getline(std::ifstream("/proc/sys/kernel/random/boot_id"), boot_id);
    ASSERT_FALSE(boot_id.empty());
    std::getline(std::ifstream("/tmp/macsim-btime-" + boot_id), recorded);
    EXPECT_EQ(recorded, std::to_string(boot));

    std::ifstream stat("/proc/stat");
    std::uint64_t kernel = 0;
    for (std::string word; stat >> word;)
        if (word == "btime" && stat >> kernel) break;
    EXPECT_NEAR(double(boot), double(kernel), 5.0);

    proc_bsdinfo info;
    ASSERT_EQ(read_info(::getpid(), &info), 136);
    EXPECT_EQ(start_of(info), world::process_start_time(::getpid()).value());
}

// A fresh child's start time is now, in microseconds since the epoch: this catches a
// wrong unit or a wrong epoch. Boot time is counted in whole seconds, so the value may
// lie up to a second early.
TEST(ProcInfo, ChildStartsNowAndNamesItsParent) {
    const std::uint64_t before = wall_clock_us();
    NamedChild child("plain");
    proc_bsdinfo info;
    ASSERT_EQ(read_info(child.pid(), &info), 136);
    EXPECT_EQ(info.pbi_ppid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_GE(start_of(info) + 2000000, before);
    EXPECT_LE(start_of(info), wall_clock_us() + 1000000);
}

// The name field may hold spaces and parentheses; the fields after it must still be
// read from the right place.
TEST(ProcInfo, NameWithSpacesAndParenthesesDoesNotShiftTheFields) {
    NamedChild plain("plain");
    NamedChild odd("a) (b) S 1 2 (");
    proc_bsdinfo reference, info;
    ASSERT_EQ(read_info(plain.pid(), &reference), 136);
    ASSERT_EQ(read_info(odd.pid(), &info), 136);
    EXPECT_EQ(info.pbi_ppid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_STREQ(info.pbi_comm, "a) (b) S 1 2 (");
    EXPECT_STREQ(info.pbi_name, "a) (b) S 1 2 (");
    EXPECT_EQ(info.pbi_pgid, reference.pbi_pgid);
    // Started after `plain`, and not long after: a start time read from a shifted
    // field would be far off.
    EXPECT_GE(start_of(info), start_of(reference));
    EXPECT_LE(start_of(info), start_of(reference) + 10000000);
}

struct BadRequest {
    int flavor;
    int size;
};

TEST(ProcInfo, RefusesOtherFlavoursAndSizes) {
    const BadRequest cases[] = {{PROC_PIDTBSDINFO, 135},  {PROC_PIDTBSDINFO, 137},     {PROC_PIDTBSDINFO, 0},
                                {PROC_PIDTBSDINFO, 4096}, {PROC_PIDTBSDINFO + 1, 136}, {0, 136}};
    for (const auto& request : cases) {
        char buffer[4096];
        std::memset(buffer, 0x5a, sizeof buffer);
        errno = 0;
        EXPECT_EQ(proc_pidinfo(::getpid(), request.flavor, 0, buffer, request.size), 0)
            << "flavor " << request.flavor << " size " << request.size;
        EXPECT_NE(errno, 0);
        EXPECT_EQ(buffer[0], 0x5a) << "the buffer was written";
    }
}

// An exited child cannot be read, neither as a zombie nor after it has been reaped.
TEST(ProcInfo, ExitedProcessCannotBeRead) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    // Wait until the kernel shows it as a zombie, without reaping it.
    ASSERT_TRUE(test_support::wait_until(
        [&] {
            siginfo_t state{};
            return ::waitid(P_PID, child, &state, WEXITED | WNOHANG | WNOWAIT) == 0 && state.si_pid == child;
        },
        5s));
    proc_bsdinfo info;
    char path[PROC_PIDPATHINFO_MAXSIZE];
    errno = 0;
    EXPECT_EQ(read_info(child, &info), 0);
    EXPECT_NE(errno, 0);
    EXPECT_EQ(proc_pidpath(child, path, sizeof path), 0);

    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(read_info(child, &info), 0);
    EXPECT_EQ(proc_pidpath(child, path, sizeof path), 0);
}

// A process read while it lived (its /proc files kept open for the next read) cannot be
// read once it has gone, and the next process is read afresh, whatever PID it has.
TEST(ProcInfo, ReadAgainAfterTheProcessHasGone) {
    for (int round = 0; round < 2; ++round) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            char byte;
            ::close(ready[1]);
            (void)::read(ready[0], &byte, 1);  // lives until the test closes its end
            ::_exit(0);
        }
        ASSERT_GT(child, 0);
        ::close(ready[0]);
        proc_bsdinfo info;
        ASSERT_EQ(read_info(child, &info), static_cast<int>(sizeof info));
        EXPECT_EQ(info.pbi_pid, static_cast<std::uint32_t>(child));
        EXPECT_EQ(info.pbi_ppid, static_cast<std::uint32_t>(::getpid()));
        ASSERT_EQ(read_info(child, &info), static_cast<int>(sizeof info));

        ::close(ready[1]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_EQ(read_info(child, &info), 0);
    }
}

// A Mac's libproc holds no descriptor: the files the stand-in keeps open never take the
// number of a standard stream the process was started without.
TEST(ProcInfo, KeepsNoStandardDescriptor) {
    NamedChild child("fresh");  // not read before, so its files are opened now
    const int saved = ::dup(0);
    ASSERT_GE(saved, 0);
    ::close(0);
    proc_bsdinfo info;
    const int size = read_info(child.pid(), &info);
    const bool zero_taken = ::fcntl(0, F_GETFD) != -1;
    ASSERT_EQ(::dup2(saved, 0), 0);
    ::close(saved);
    EXPECT_EQ(size, static_cast<int>(sizeof info));
    EXPECT_FALSE(zero_taken);
}

// A record is released when its process ends, not kept until the table is full: each
// holds descriptors, and a run watches processes come and go for hours.
TEST(ProcInfo, ReleasesTheRecordsOfProcessesThatEnded) {
    const auto open_descriptors = [] {
        std::size_t count = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
        return count;
    };
    proc_bsdinfo info;
    ASSERT_EQ(read_info(::getpid(), &info), 136);
    const std::size_t before = open_descriptors();
    for (int round = 0; round < 3; ++round) {
        std::vector<std::unique_ptr<NamedChild>> children;
        for (int i = 0; i < 20; ++i) {
            children.push_back(std::make_unique<NamedChild>("short-lived"));
            ASSERT_EQ(read_info(children.back()->pid(), &info), 136);
        }
        // They end and are reaped, the last first: each later child holds the earlier
        // ones' release pipes too.
        while (!children.empty()) children.pop_back();
        std::this_thread::sleep_for(150ms);
        ASSERT_EQ(read_info(::getpid(), &info), 136);
    }
    EXPECT_LE(open_descriptors(), before + 5);
}

// Start times have microseconds, as a Mac's do, not the kernel's 10 ms ticks alone.
TEST(ProcInfo, StartTimesHaveMicroseconds) {
    int below_a_tick = 0;
    for (int i = 0; i < 5; ++i) {
        NamedChild child("micro");
        proc_bsdinfo info;
        ASSERT_EQ(read_info(child.pid(), &info), 136);
        if (start_of(info) % 10000 != 0) ++below_a_tick;
        EXPECT_EQ(start_of(info), world::process_start_time(child.pid()).value());
    }
    EXPECT_GE(below_a_tick, 4);
}

TEST(ProcInfo, NoSuchProcess) {
    proc_bsdinfo info;
    EXPECT_EQ(read_info(0, &info), 0);
    EXPECT_EQ(read_info(-1, &info), 0);
    EXPECT_EQ(read_info(0x7fffffff, &info), 0);
}

TEST(ProcPath, IsTheExecutableWithATerminatingZero) {
    const std::string expected = std::filesystem::read_symlink("/proc/self/exe").string();
    char buffer[PROC_PIDPATHINFO_MAXSIZE];
    std::memset(buffer, 'x', sizeof buffer);
    ASSERT_EQ(proc_pidpath(::getpid(), buffer, sizeof buffer), static_cast<int>(expected.size()));
    EXPECT_EQ(std::string(buffer), expected);

    // As on a Mac, the buffer's size is checked before the path is looked at: under
    // MAXPATHLEN (1024) bytes is too small, over PROC_PIDPATHINFO_MAXSIZE too large.
    struct Size {
        std::uint32_t bytes;
        int error;  // 0: the path comes back
    };
    for (const Size size : {Size{1024, 0}, Size{1023, ENOMEM}, Size{std::uint32_t(expected.size()) + 1, ENOMEM},
                            Size{4096, 0}, Size{4097, EOVERFLOW}}) {
        SCOPED_TRACE(size.bytes);
        std::string room(size.bytes, 'x');
        errno = 0;
        const int length = proc_pidpath(::getpid(), room.data(), size.bytes);
        EXPECT_EQ(length, size.error == 0 ? static_cast<int>(expected.size()) : 0);
        EXPECT_EQ(errno, size.error);
    }
}

// A process that replaces its program is answered with the new path at once, though
// the stand-in keeps the path it read; once it has ended, its path cannot be read.
TEST(ProcPath, FollowsAnExecAndEndsWithTheProcess) {
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(go[1]);
        char byte;
        while (::read(go[0], &byte, 1) < 0 && errno == EINTR) {
        }
        ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(child, 0);
    ::close(go[0]);
    const auto path_of = [&] {
        char buffer[PROC_PIDPATHINFO_MAXSIZE] = {};
        return proc_pidpath(child, buffer, sizeof buffer) > 0 ? std::string(buffer) : std::string();
    };
    const std::string before = std::filesystem::read_symlink("/proc/self/exe").string();
    proc_bsdinfo info;
    ASSERT_EQ(read_info(child, &info), static_cast<int>(sizeof info));  // the record the path is kept in
    EXPECT_EQ(path_of(), before);
    EXPECT_EQ(path_of(), before);

    ::close(go[1]);
    // The kernel's own word that the exec happened, then one read.
    ASSERT_TRUE(test_support::wait_until(
        [&] {
            std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
            std::string name;
            return std::getline(comm, name) && name == "sleep";
        },
        5s));
    EXPECT_EQ(path_of(), std::filesystem::canonical("/bin/sleep").string());

    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(path_of(), "");
}

}  // namespace
