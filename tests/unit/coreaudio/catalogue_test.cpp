#include "src/coreaudio/catalogue.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "src/system/processes.h"
#include "tests/support/child.h"
#include "tests/support/process_records.h"
#include "tests/support/temp_world.h"

namespace tavrel_mac {
namespace {

using tavrel_audio::Process;
using tavrel_audio::system::process;

namespace fs = std::filesystem;

using test_support::after_exec;

// How the running-application record names the executable, compared with the path
// the kernel reports.
enum class Url { Same, ThroughLink, None };

struct Record {
    const char* name;
    const char* executable;  // file name of the running program
    const char* bundle;      // "" for a record without a bundle identifier
    Url url;
    const char* application;
    bool expected;
};

// A real process running a program named `executable`, with a running-application
// record made by hand, so that every field of the record can be set on its own.
class MeetingRule : public testing::TestWithParam<Record> {
protected:
    // GoogleTest builds a new fixture for every row, so each row gets a fresh root and the
    // directory and link below never meet leftovers of another row.
    test_support::TempWorld world;
};

TEST_P(MeetingRule, Classifies) {
    const Record& row = GetParam();
    // The kernel reports a resolved path. If the temporary root itself lay behind a symbolic link,
    // the unresolved name would not equal `record.path` below.
    const fs::path dir = fs::canonical(world.root()) / "programs";
    fs::create_directories(dir);
    fs::create_directory_symlink(dir, fs::path(world.root()) / "link");
    const fs::path program = dir / row.executable;
    // A copy of sleep gives a real process any file name the row wants, and 30 seconds keeps it
    // alive while the row is checked.
    fs::copy_file("/bin/sleep", program);
    test_support::Child child({program.string(), "30"});

    // Until its exec, a forked child still runs the test's own program, so the record is asked for
    // together with the path it must show.
    const Process record = after_exec(child.pid(), program.string());
    ASSERT_EQ(record.path, program.string());
    // The start time comes from the process record, so both records describe the same run of this
    // pid. For `Url::None` neither line below applies and no executable path is set.
    world::RunningApp app{child.pid(), record.start_time, row.bundle, ""};
    if (row.url == Url::Same) app.executable_path = program.string();
    // This path leads to the same file but reads differently: `link/zoom.us` instead of
    // `programs/zoom.us`. The rows that use it expect a refusal, so reaching the same file is not
    // enough.
    if (row.url == Url::ThroughLink) app.executable_path = (fs::path(world.root()) / "link" / row.executable).string();
    world::add_running_app(app);

    EXPECT_EQ(meeting(record, row.application), row.expected);
}

// Every refused row differs from some accepted row in exactly one field, so a failing row points
// at the check that broke. ZoomWrongName, for example, is the Zoom row with `zoom` in place of
// `zoom.us`.
INSTANTIATE_TEST_SUITE_P(
    Records, MeetingRule,
    testing::Values(
        Record{"Zoom", "zoom.us", "us.zoom.xos", Url::Same, "zoom", true},
        Record{"ZoomAsTencent", "zoom.us", "us.zoom.xos", Url::Same, "tencent", false},
        Record{"ZoomAsTeams", "zoom.us", "us.zoom.xos", Url::Same, "teams", false},
        Record{"ZoomThroughLink", "zoom.us", "us.zoom.xos", Url::ThroughLink, "zoom", false},
        Record{"ZoomWithoutUrl", "zoom.us", "us.zoom.xos", Url::None, "zoom", false},
        Record{"ZoomWithoutBundle", "zoom.us", "", Url::Same, "zoom", false},
        Record{"ZoomWrongName", "zoom", "us.zoom.xos", Url::Same, "zoom", false},
        Record{"ZoomUpperCaseId", "zoom.us", "us.zoom.xos", Url::Same, "Zoom", false},
        Record{"ZoomEmptyId", "zoom.us", "us.zoom.xos", Url::Same, "", false},
        Record{"ZoomUnknownId", "zoom.us", "us.zoom.xos", Url::Same, "webex", false},
        Record{"Tencent", "TencentMeeting", "com.tencent.meeting", Url::Same, "tencent", true},
        Record{"Wemeet", "wemeetapp", "com.tencent.meeting", Url::Same, "tencent", true},
        Record{"WemeetAsZoom", "wemeetapp", "com.tencent.meeting", Url::Same, "zoom", false},
        Record{"WemeetAsTeams", "wemeetapp", "com.tencent.meeting", Url::Same, "teams", false},
        Record{"WemeetThroughLink", "wemeetapp", "com.tencent.meeting", Url::ThroughLink, "tencent", false},
        Record{"TencentNameUnderZoomBundle", "TencentMeeting", "us.zoom.xos", Url::Same, "tencent", false},
        Record{"Teams", "MSTeams", "com.microsoft.teams2", Url::Same, "teams", true},
        Record{"TeamsClassic", "Microsoft Teams", "com.microsoft.teams", Url::Same, "teams", true},
        // A name is accepted only with the bundle identifier on its own row.
        Record{"TeamsClassicNameUnderNewBundle", "Microsoft Teams", "com.microsoft.teams2", Url::Same, "teams", false},
        Record{"TeamsNewNameUnderClassicBundle", "MSTeams", "com.microsoft.teams", Url::Same, "teams", false},
        Record{"TeamsThroughLink", "MSTeams", "com.microsoft.teams2", Url::ThroughLink, "teams", false},
        Record{"TeamsUpperCaseId", "MSTeams", "com.microsoft.teams2", Url::Same, "TEAMS", false}),
    [](const testing::TestParamInfo<Record>& info) { return info.param.name; });

// The test process is real and running, but the test gives it no running-application record, so a
// process record alone must not be enough.
TEST(MeetingRuleProcesses, APlainProcessIsNeverAMeeting) {
    test_support::TempWorld world;
    const Process self = process(::getpid());
    for (const char* application : {"tencent", "zoom", "teams"}) EXPECT_FALSE(meeting(self, application));
}

TEST(MeetingRuleProcesses, AsksAfreshOnEveryCall) {
    test_support::TempWorld world;
    world.install("zoom");
    const auto zoom = world.launch("zoom");
    const Process record = process(zoom.pid);
    EXPECT_TRUE(meeting(record, "zoom"));
    // The same `record` is used before and after the quit, so an answer remembered from the first
    // call would show up as a wrong true.
    world.quit(zoom.pid);
    EXPECT_FALSE(meeting(record, "zoom"));
}

// The stand-in apps as macsim installs and launches them, against every application id.
struct Launch {
    const char* kind;
    const char* application;  // the one id it belongs to
};

class LaunchedApp : public testing::TestWithParam<Launch> {};

TEST_P(LaunchedApp, BelongsToItsOwnApplicationOnly) {
    test_support::TempWorld world;
    world.install(GetParam().kind);
    const Process record = process(world.launch(GetParam().kind).pid);
    // The loop variable is a `std::string` so that `==` compares text; with two `const char*` it
    // would compare addresses.
    for (const std::string application : {"tencent", "zoom", "teams"})
        EXPECT_EQ(meeting(record, application), application == GetParam().application) << application;
}

INSTANTIATE_TEST_SUITE_P(Kinds, LaunchedApp,
                         testing::Values(Launch{"tencent", "tencent"}, Launch{"wemeet", "tencent"},
                                         Launch{"zoom", "zoom"}, Launch{"teams", "teams"},
                                         Launch{"teams-classic", "teams"}),
                         [](const testing::TestParamInfo<Launch>& info) {
                             std::string name = info.param.kind;
                             // GoogleTest does not accept a hyphen in a parameter name, so
                             // `teams-classic` becomes `teamsclassic`.
                             std::erase(name, '-');
                             return name;
                         });

TEST(LaunchedAppThroughLink, IsNotAMeeting) {
    test_support::TempWorld world;
    world.install("zoom");
    const std::string link = world.root() + "/zoom-link";
    // The same app launched without `--via` is accepted in LaunchedApp, so the link is what turns
    // the answer here.
    const Process record = process(world.launch("zoom", {"--via", link}).pid);
    EXPECT_FALSE(meeting(record, "zoom"));
}

}  // namespace
}  // namespace tavrel_mac
