// Process records from /proc, PID namespaces and the Flatpak identity, on real processes.
#include "src/linux/process_records.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "tests/linux/support/process_wait.h"
#include "tests/support/child.h"
#include "tests/support/deadline.h"

using namespace test_support;
using namespace tavrel_linux;

namespace {

// Wall-clock time in microseconds since the epoch, the unit and origin of Process::start_time, so
// that the two can be compared directly.
std::uint64_t now_us() {
    timeval now{};
    gettimeofday(&now, nullptr);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000 + static_cast<std::uint64_t>(now.tv_usec);
}

// The state letter of /proc/PID/stat ('Z' for a zombie), 0 when it cannot be read.
char read_state(std::int32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    // The program name stands in parentheses and may itself hold spaces or a closing parenthesis,
    // so the search runs from the end. In "12 (sh) S 1" the last one is at index 6 and the state
    // letter at index 8.
    const auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '\0' : text[close + 2];
}

// Passes only if process_record() throws with this exact text. ADD_FAILURE records a failure
// without throwing, so the handler below cannot swallow it.
void expect_process_changed(std::int32_t pid) {
    try {
        process_record(pid);
        ADD_FAILURE() << "no failure for " << pid;
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "process_changed");
    }
}

}  // namespace

TEST(ProcessRecords, ChildRecordMatchesTheKernelAndStaysTheSame) {
    const std::uint64_t before = now_us();
    Child child({"/bin/sleep", "10"});
    // The path expected is the resolved one: /bin/sleep is a way to /usr/bin/sleep where /bin
    // links to /usr/bin.
    const Process record = wait_for_exec(child.pid(), "/usr/bin/sleep");
    EXPECT_EQ(record.pid, child.pid());
    EXPECT_EQ(record.parent_pid, getpid());
    EXPECT_EQ(record.path, "/usr/bin/sleep");
    // Boot time plus start ticks: within a clock tick and btime's whole second of now.
    EXPECT_GE(record.start_time + 1010000, before);
    // The slack of 1,010,000 is one second for btime, which has no fraction, plus 10 ms for a
    // clock tick.
    EXPECT_LE(record.start_time, now_us() + 1010000);
    EXPECT_EQ(process_record(child.pid()).start_time, record.start_time);
    EXPECT_EQ(start_time(child.pid()), record.start_time);
}

TEST(ProcessRecords, KeptRecordsAnswerAsFreshOnesThroughAnExecAndFailOnceTheProcessEnded) {
    // The 0.3 s sleep keeps the shell's own image in place long enough to be recorded before exec
    // replaces it.
    Child child({"/bin/sh", "-c", "sleep 0.3; exec /bin/sleep 10"});
    const Process shell = wait_for_exec(child.pid(), "/usr/bin/dash");
    const Process kept = kept_process_record(child.pid());
    EXPECT_EQ(kept.path, shell.path);
    EXPECT_EQ(kept.start_time, shell.start_time);
    EXPECT_EQ(kept.parent_pid, shell.parent_pid);
    EXPECT_EQ(kept_start_time(child.pid()), shell.start_time);
    // The program image replaced in place: the same process, another path.
    wait_for_exec(child.pid(), "/usr/bin/sleep");
    // An exec changes neither the PID nor the start time, so a kept record that was checked by
    // those two alone would still give the shell's path here.
    EXPECT_EQ(kept_process_record(child.pid()).path, "/usr/bin/sleep");
    EXPECT_EQ(kept_process_record(child.pid()).start_time, shell.start_time);

    child.signal(SIGKILL);
    ASSERT_TRUE(child.wait(5s));
    // The two calls return different types, and wrapping them as void functions lets one loop
    // check both.
    for (const auto& check : {std::function<void()>([&] { kept_process_record(child.pid()); }),
                              std::function<void()>([&] { kept_start_time(child.pid()); })}) {
        try {
            check();
            ADD_FAILURE() << "a reaped process still answered";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "process_changed");
        }
    }
}

TEST(ProcessRecords, AKeptProcessThatEndedFailsWhileItIsAZombie) {
    Child child({"/bin/sh", "-c", "read line"});  // ends when its stdin closes
    const Process shell = wait_for_exec(child.pid(), "/usr/bin/dash");
    // Asked once while the process lives, so that the later call meets a process already known.
    EXPECT_EQ(kept_start_time(child.pid()), shell.start_time);
    child.close_stdin();
    // Not reaped: its stat still reads, with its start time.
    ASSERT_TRUE(wait_until([&] { return read_state(child.pid()) == 'Z'; }, 5s));
    // The start time still matches, so comparing it cannot reveal the end. The kept lookup has to
    // notice the zombie in some other way.
    EXPECT_EQ(start_time(child.pid()), shell.start_time);
    try {
        kept_start_time(child.pid());
        ADD_FAILURE() << "an ended process still answered";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "process_changed");
    }
}

// Waiting reaps the child, so its PID no longer names a process. Zero and negative numbers must
// fail in the same way, not with an error of their own.
TEST(ProcessRecords, EndedOrImpossibleProcessIsProcessChanged) {
    Child child({"/bin/true"});
    ASSERT_TRUE(child.wait(5s));
    expect_process_changed(child.pid());
    expect_process_changed(0);
    expect_process_changed(-1);
}

TEST(ProcessRecords, DescendantsAndReusedPids) {
    // sh, and a sleep of its own below it.
    Child shell({"/bin/sh", "-c", "sleep 10 & wait"});
    const Process parent = wait_for_exec(shell.pid(), "/usr/bin/dash");
    std::int32_t grandchild = 0;
    ASSERT_TRUE(wait_until(
        [&] {
            // The shell does not report the PID of its sleep, so it is searched for among all
            // processes until it appears. The shell itself is left out because a process counts as
            // its own descendant.
            for (std::int32_t pid : all_pids())
                if (pid != shell.pid() && descends_from(pid, parent)) grandchild = pid;
            return grandchild != 0;
        },
        5s));
    EXPECT_TRUE(descends_from(shell.pid(), parent));  // a process is its own
    EXPECT_FALSE(descends_from(getpid(), parent));

    Process reused = parent;  // the same PID, as a process that started at another time
    reused.start_time += 1;
    // Ancestry is tied to PID and start time together, so even a true child is refused once the
    // ancestor's start time differs.
    EXPECT_FALSE(descends_from(grandchild, reused));
    EXPECT_FALSE(descends_from(shell.pid(), reused));
}

TEST(ProcessRecords, SandboxPidMapsToTheHostPidOfATargetsDescendant) {
    // A PID namespace as Flatpak makes one: inside it, sleep is PID 1.
    Child sandbox({"/usr/bin/unshare", "--pid", "--fork", "/bin/sleep", "10"});
    // unshare itself stays in the host's namespace and only its forked child enters the new one.
    // Making a PID namespace this way needs administrator rights.
    const Process outer = wait_for_exec(sandbox.pid(), "/usr/bin/unshare");
    std::int32_t inner = 0;
    ASSERT_TRUE(wait_until(
        [&] {
            // Two PIDs mark the process inside the new namespace: its number on the host, then its
            // number within. The host's own processes have one.
            for (std::int32_t pid : all_pids())
                if (pid != sandbox.pid() && descends_from(pid, outer) && namespace_pids(pid).size() == 2) inner = pid;
            return inner != 0;
        },
        5s));
    EXPECT_EQ(namespace_pids(inner), (std::vector<std::int32_t>{inner, 1}));
    EXPECT_EQ(namespace_pids(getpid()).size(), 1u);

    // The host has a PID 1 too, so the number alone is ambiguous. Limiting the search to
    // descendants of the target picks out the sandboxed sleep.
    EXPECT_EQ(host_pid(1, outer), inner);
    EXPECT_EQ(host_pid(sandbox.pid(), outer), sandbox.pid());
    Child stranger({"/bin/sleep", "10"});  // a process the sandbox is no part of
    // Neither the host's PID 1 nor the sandbox's descends from this process, so there is no answer
    // instead of a wrong one.
    EXPECT_EQ(host_pid(1, wait_for_exec(stranger.pid(), "/usr/bin/sleep")), std::nullopt);
}

TEST(ProcessRecords, FlatpakInfoNamesTheApplication) {
    const struct {
        const char* text;
        std::optional<std::string> id;
    } cases[] = {
        {"[Application]\nname=us.zoom.Zoom\nruntime=runtime/org.freedesktop.Platform\n", "us.zoom.Zoom"},
        {"[Instance]\nname=other\n[Application]\r\nname=com.tencent.wemeet\r\n", "com.tencent.wemeet"},
        {"[Runtime]\nname=org.freedesktop.Platform\n", std::nullopt},  // a runtime, not an app
        {"[Application]\nname=\n", std::nullopt},
        {"", std::nullopt},
    };
    // A name counts only under [Application]: the second text passes over "other" in [Instance],
    // and its carriage returns must not end up in the identifier.
    for (const auto& c : cases) EXPECT_EQ(flatpak_app_id_from(c.text), c.id) << c.text;
    EXPECT_EQ(flatpak_app_id(getpid()), std::nullopt);  // the host has no .flatpak-info
}

TEST(ProcessRecords, WatchSeesTheEndEvenAfterTheProcessIsReaped) {
    Child child({"/bin/sleep", "10"});
    const Process record = wait_for_exec(child.pid(), "/usr/bin/sleep");
    // The watch is opened while the process lives, so it can still report the end when the PID has
    // gone from /proc.
    ProcessWatch watch(record);
    EXPECT_FALSE(watch.ended());
    child.signal(SIGKILL);
    ASSERT_TRUE(child.wait(5s));
    EXPECT_TRUE(watch.ended());

    Process stale = record;
    stale.start_time += 1;
    // The constructor compares the start time, so a watch cannot attach to a later process that
    // was given the same PID.
    EXPECT_THROW(ProcessWatch{stale}, std::runtime_error);
}
