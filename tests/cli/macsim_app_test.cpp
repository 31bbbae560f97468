// macsim app ...: launching, helpers and quitting, end to end on a world.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <thread>

#include "platform/api/libproc.h"
#include "platform/sim/world/world.h"
#include "tests/support/deadline.h"
#include "tests/support/process_records.h"
#include "tests/support/temp_world.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::kernel_path;
using test_support::Launched;
using test_support::steady_ns;
using test_support::TempWorld;

std::optional<proc_bsdinfo> info_of(pid_t pid) {
    proc_bsdinfo info{};
    if (proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) != 136) return std::nullopt;
    return info;
}

bool alive(const Launched& process) { return test_support::start_time(process.pid) == process.start; }

std::vector<world::AudioProcess> audio_of(pid_t pid) {
    std::vector<world::AudioProcess> found;
    for (const auto& process : world::audio_processes())
        if (process.pid == pid) found.push_back(process);
    return found;
}

bool has_record(pid_t pid) {
    for (const auto& app : world::running_apps())
        if (app.pid == pid) return true;
    return false;
}

const world::AppKind& kind(const char* key) { return *world::find_app_kind(key); }

TEST(MacsimApp, LaunchPrintsTheIdentityTheToolReadsAndRegisters) {
    TempWorld world_dir;
    world_dir.install("zoom");
    const std::int64_t before = steady_ns();
    const Launched app = world_dir.launch("zoom", {"--tone", "440", "--level", "0.5"});
    const std::int64_t after = steady_ns();

    EXPECT_TRUE(alive(app)) << "START differs from proc_pidinfo's start time";
    const auto info = info_of(app.pid);
    ASSERT_TRUE(info);
    EXPECT_NE(info->pbi_ppid, static_cast<std::uint32_t>(::getpid())) << "not detached";
    EXPECT_EQ(kernel_path(app.pid), fs::canonical(world::bundle_executable(kind("zoom"))).string());

    const auto records = world::running_apps();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].pid, app.pid);
    EXPECT_EQ(records[0].start_time, app.start);
    EXPECT_EQ(records[0].bundle_identifier, "us.zoom.xos");
    EXPECT_EQ(records[0].executable_path, kernel_path(app.pid));

    const auto audio = audio_of(app.pid);
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(audio[0].source.tone_hz, 440);
    EXPECT_EQ(audio[0].source.level, 0.5);
    EXPECT_TRUE(audio[0].source.wav.empty());
    EXPECT_GE(audio[0].source.epoch_ns, before);
    EXPECT_LE(audio[0].source.epoch_ns, after);

    std::istringstream list(world_dir.macsim({"app", "list"}));
    std::string pid, start, bundle, path;
    list >> pid >> start >> bundle >> path;
    EXPECT_EQ(pid, std::to_string(app.pid));
    EXPECT_EQ(start, std::to_string(app.start));
    EXPECT_EQ(bundle, "us.zoom.xos");
    EXPECT_EQ(path, records[0].executable_path);
}

TEST(MacsimApp, AppPlaysAFileOrNothing) {
    TempWorld world_dir;
    world_dir.install("tencent");
    world_dir.install("wemeet");
    const fs::path wav = fs::path(world_dir.root()) / "speech.wav";
    world::write_file(wav, "RIFF");  // the app only registers the file's path
    const Launched playing = world_dir.launch("tencent", {"--audio", wav.string()});
    const Launched silent = world_dir.launch("wemeet");

    const auto audio = audio_of(playing.pid);
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(audio[0].source.wav, wav.string());
    EXPECT_EQ(audio[0].source.level, 0.25);
    EXPECT_TRUE(audio_of(silent.pid).empty());
    ASSERT_EQ(world::running_apps().size(), 2u);
    EXPECT_EQ(world::running_apps()[1].bundle_identifier, "com.tencent.meeting");
    EXPECT_EQ(fs::path(world::running_apps()[1].executable_path).filename(), "wemeetapp");
}

TEST(MacsimApp, HelpersAreChildrenOfTheAppInsideOrOutsideItsBundle) {
    TempWorld world_dir;
    world_dir.install("teams");
    const Launched app = world_dir.launch("teams", {"--tone", "300"});
    const Launched inside = world_dir.helper(app.pid, {"--tone", "500", "--level", "0.125"});
    const Launched outside = world_dir.helper(app.pid, {"--outside"});

    for (const Launched& helper : {inside, outside}) {
        EXPECT_TRUE(alive(helper));
        const auto info = info_of(helper.pid);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->pbi_ppid, static_cast<std::uint32_t>(app.pid));
        EXPECT_FALSE(has_record(helper.pid)) << "a helper is not a running application";
    }
    EXPECT_EQ(kernel_path(inside.pid), fs::canonical(world::bundle_helper(kind("teams"))).string());
    EXPECT_EQ(kernel_path(outside.pid), fs::canonical(world::outside_helper()).string());
    const auto audio = audio_of(inside.pid);
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(audio[0].source.tone_hz, 500);
    EXPECT_EQ(audio[0].source.level, 0.125);
    EXPECT_TRUE(audio_of(outside.pid).empty());
}

TEST(MacsimApp, QuittingAHelperLeavesTheApp) {
    TempWorld world_dir;
    world_dir.install("zoom");
    const Launched app = world_dir.launch("zoom", {"--tone", "440"});
    const Launched helper = world_dir.helper(app.pid, {"--tone", "880"});
    world_dir.quit(helper.pid);

    EXPECT_FALSE(alive(helper));
    EXPECT_TRUE(audio_of(helper.pid).empty());
    EXPECT_TRUE(alive(app));
    EXPECT_EQ(audio_of(app.pid).size(), 1u);
    EXPECT_TRUE(has_record(app.pid));
    // The app still serves requests after one of its helpers ended.
    const Launched next = world_dir.helper(app.pid);
    EXPECT_TRUE(alive(next));
}

TEST(MacsimApp, QuittingAnAppEndsItsHelpersAndRemovesItsRegistrations) {
    TempWorld world_dir;
    world_dir.install("teams-classic");
    const Launched app = world_dir.launch("teams-classic", {"--tone", "440"});
    const Launched first = world_dir.helper(app.pid, {"--tone", "660"});
    const Launched second = world_dir.helper(app.pid, {"--outside", "--tone", "770"});
    ASSERT_EQ(world::audio_processes().size(), 3u);

    world_dir.quit(app.pid);
    EXPECT_FALSE(alive(app));
    EXPECT_FALSE(alive(first));
    EXPECT_FALSE(alive(second));
    EXPECT_TRUE(world::running_apps().empty());
    EXPECT_TRUE(world::audio_processes().empty());
    EXPECT_TRUE(world_dir.macsim({"app", "list"}).empty());
}

// Quitting a process that has already gone is not an error; whatever it left
// registered goes with it.
TEST(MacsimApp, QuittingAGoneProcessRemovesWhatItLeft) {
    TempWorld world_dir;
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    int status = 0;
    ::waitpid(gone, &status, 0);
    world::add_running_app({gone, 1, "us.zoom.xos", "/x"});
    world::register_audio_process(gone, world::AudioSource{440, "", 0.25, 0});

    world_dir.quit(gone);
    EXPECT_FALSE(has_record(gone));
    EXPECT_TRUE(audio_of(gone).empty());
}

struct Refused {
    std::vector<std::string> args;
    int status;
};

TEST(MacsimAppErrors, RefusesWhatItCannotDo) {
    TempWorld world_dir;
    world_dir.install("zoom");
    const fs::path file = fs::path(world_dir.root()) / "a.wav";
    world::write_file(file, "RIFF");
    const std::string self = std::to_string(::getpid());
    const Refused cases[] = {
        {{"app", "install", "skype"}, 2},
        {{"app", "install"}, 2},
        {{"app", "launch", "teams"}, 1},  // not installed
        {{"app", "launch", "zoom", "--tone", "0"}, 2},
        {{"app", "launch", "zoom", "--tone", "x"}, 2},
        {{"app", "launch", "zoom", "--level", "-1"}, 2},
        {{"app", "launch", "zoom", "--tone", "440", "--audio", file.string()}, 2},
        {{"app", "launch", "zoom", "--audio", "/no/such.wav"}, 2},
        {{"app", "launch", "zoom", "--frobnicate"}, 2},
        {{"app", "launch", "zoom", "--via", file.string()}, 1},  // not a link: left alone
        {{"app", "helper", self}, 1},                            // not an app
        {{"app", "helper", "0"}, 2},
        {{"app", "quit", "12x"}, 2},
        {{"app", "frobnicate"}, 2},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& arg : c.args) line += " " + arg;
        EXPECT_EQ(world_dir.macsim_result(c.args).status, c.status) << "macsim" << line;
    }
    EXPECT_TRUE(world::running_apps().empty());
    EXPECT_TRUE(fs::is_regular_file(file));
}

// A PID that is neither an app nor a helper of this world (for example one reused by
// an unrelated process) is never signalled.
TEST(MacsimAppErrors, QuitLeavesOtherProcessesAlone) {
    TempWorld world_dir;
    const pid_t other = ::fork();
    if (other == 0) {
        for (;;) ::pause();
    }
    EXPECT_EQ(world_dir.macsim_result({"app", "quit", std::to_string(other)}).status, 1);
    std::this_thread::sleep_for(50ms);
    int status = 0;
    EXPECT_EQ(::waitpid(other, &status, WNOHANG), 0) << "the process was ended";
    ::kill(other, SIGKILL);
    ::waitpid(other, &status, 0);
}

}  // namespace
