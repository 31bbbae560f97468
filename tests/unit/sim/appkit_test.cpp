// Running and installed applications in the stand-in.
#include "platform/api/AppKit.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <filesystem>

#include "platform/sim/world/world.h"
#include "tests/support/process_records.h"
#include "tests/support/temp_world.h"

namespace {

namespace fs = std::filesystem;

using test_support::kernel_path;

// The start time of a process this test knows to be running.
std::uint64_t start_of(pid_t pid) { return test_support::start_time(pid).value(); }

pid_t reaped_pid() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

std::vector<pid_t> running_pids() {
    std::vector<pid_t> pids;
    for (const auto& app : mac::Workspace::sharedWorkspace().runningApplications())
        pids.push_back(app.processIdentifier());
    return pids;
}

// Records are facts about processes: one counts only while its process lives with
// the recorded start time. The test process and its parent stand in for apps here.
TEST(RunningApps, OnlyRecordsOfLiveProcessesWithTheirStartTimeCount) {
    test_support::TempWorld world_dir;
    const pid_t self = ::getpid(), parent = ::getppid();
    world::add_running_app({parent, start_of(parent), "", ""});
    world::add_running_app({reaped_pid(), start_of(self), "com.gone", "/gone"});
    world::add_running_app({self, start_of(self), "us.zoom.xos", "/Applications/zoom.us.app/Contents/MacOS/zoom.us"});

    // Apple promises a stable order, not the launch order: compare as sets, and the same
    // order twice.
    std::vector<pid_t> listed = running_pids();
    EXPECT_EQ(running_pids(), listed);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<pid_t>{std::min(parent, self), std::max(parent, self)}));

    const auto app = mac::RunningApplication::runningApplicationWithProcessIdentifier(self);
    ASSERT_TRUE(app);
    EXPECT_EQ(app.processIdentifier(), self);
    EXPECT_EQ(app.bundleIdentifier(), "us.zoom.xos");
    ASSERT_TRUE(app.executableURL());
    EXPECT_EQ(app.executableURL().path(), "/Applications/zoom.us.app/Contents/MacOS/zoom.us");

    // No bundle identifier and no path: both are missing, not empty.
    const auto bare = mac::RunningApplication::runningApplicationWithProcessIdentifier(parent);
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare.bundleIdentifier());
    EXPECT_FALSE(bare.executableURL());

    // The same PID with another start time is another process (a reused PID).
    world::add_running_app({self, start_of(self) + 1, "us.zoom.xos", "/x"});
    EXPECT_FALSE(mac::RunningApplication::runningApplicationWithProcessIdentifier(self));
    EXPECT_EQ(running_pids(), (std::vector<pid_t>{parent}));
    EXPECT_FALSE(mac::RunningApplication::runningApplicationWithProcessIdentifier(999999));
}

// The executable URL reads back as NSURL's `path` does: absolute against the working
// directory, no trailing slash, and otherwise the bytes as given.
TEST(RunningApps, ExecutableUrlReadsBackAsNsurlPath) {
    test_support::TempWorld world_dir;
    const pid_t self = ::getpid();
    const std::string cwd = fs::current_path().string();
    const struct {
        const char* launched;
        std::string path;
        const char* last;
    } cases[] = {
        {"/Applications/zoom.us.app/Contents/MacOS/zoom.us", "/Applications/zoom.us.app/Contents/MacOS/zoom.us",
         "zoom.us"},
        {"/Applications/Microsoft Teams.app/", "/Applications/Microsoft Teams.app", "Microsoft Teams.app"},
        {"relative/zoom.us", cwd + "/relative/zoom.us", "zoom.us"},
        {"/a/../b/./Caf\xc3\xa9", "/a/../b/./Caf\xc3\xa9", "Caf\xc3\xa9"},
        {"/", "/", "/"},
    };
    for (const auto& c : cases) {
        world::add_running_app({self, start_of(self), "us.zoom.xos", c.launched});
        const auto app = mac::RunningApplication::runningApplicationWithProcessIdentifier(self);
        ASSERT_TRUE(app && app.executableURL()) << c.launched;
        EXPECT_EQ(app.executableURL().path(), c.path) << c.launched;
        EXPECT_EQ(app.executableURL().lastPathComponent(), c.last) << c.launched;
    }
}

TEST(RunningApps, LaunchedAppIsRunningUntilItQuits) {
    test_support::TempWorld world_dir;
    world_dir.install("teams");
    const auto launched = world_dir.launch("teams");
    const auto app = mac::RunningApplication::runningApplicationWithProcessIdentifier(launched.pid);
    ASSERT_TRUE(app);
    EXPECT_EQ(app.bundleIdentifier(), "com.microsoft.teams2");
    ASSERT_TRUE(app.executableURL());
    EXPECT_EQ(app.executableURL().path(), kernel_path(launched.pid));
    EXPECT_EQ(app.executableURL().lastPathComponent(), "MSTeams");
    EXPECT_EQ(running_pids(), std::vector<pid_t>{launched.pid});

    world_dir.quit(launched.pid);
    EXPECT_FALSE(mac::RunningApplication::runningApplicationWithProcessIdentifier(launched.pid));
    EXPECT_TRUE(running_pids().empty());
}

// Launched through a link, the record keeps the path of the launch while the kernel
// reports the real one.
TEST(RunningApps, LaunchThroughALinkKeepsTheLaunchPath) {
    test_support::TempWorld world_dir;
    world_dir.install("zoom");
    const fs::path link = fs::path(world_dir.root()) / "Links" / "zoom.us.app";
    const auto launched = world_dir.launch("zoom", {"--via", link.string()});
    const auto app = mac::RunningApplication::runningApplicationWithProcessIdentifier(launched.pid);
    ASSERT_TRUE(app);
    ASSERT_TRUE(app.executableURL());
    EXPECT_EQ(app.executableURL().path(), (link / "Contents/MacOS/zoom.us").string());
    EXPECT_EQ(kernel_path(launched.pid),
              fs::canonical(world::bundle_executable(*world::find_app_kind("zoom"))).string());
    EXPECT_NE(app.executableURL().path(), kernel_path(launched.pid));
}

TEST(InstalledApps, FirstBundleWithTheIdentifier) {
    test_support::TempWorld world_dir;
    const auto workspace = mac::Workspace::sharedWorkspace();
    EXPECT_FALSE(workspace.URLForApplicationWithBundleIdentifier("com.tencent.meeting"));

    // Both bundles carry com.tencent.meeting; the first in the listing answers.
    world::install_app(*world::find_app_kind("wemeet"), MACSIM_APP_BIN);
    world::install_app(*world::find_app_kind("tencent"), MACSIM_APP_BIN);
    world::install_app(*world::find_app_kind("teams-classic"), MACSIM_APP_BIN);
    const auto tencent = workspace.URLForApplicationWithBundleIdentifier("com.tencent.meeting");
    ASSERT_TRUE(tencent);
    EXPECT_EQ(tencent.path(), world::resolve("/Applications/TencentMeeting.app").string());
    const auto classic = workspace.URLForApplicationWithBundleIdentifier("com.microsoft.teams");
    ASSERT_TRUE(classic);
    EXPECT_EQ(classic.lastPathComponent(), "Microsoft Teams classic.app");
    EXPECT_FALSE(workspace.URLForApplicationWithBundleIdentifier("com.microsoft.teams2"));
    EXPECT_FALSE(workspace.URLForApplicationWithBundleIdentifier("com.microsoft.TEAMS"));
}

}  // namespace
