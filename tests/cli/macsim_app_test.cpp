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

// True once `process` has ended (a killed process ends at once; a few seconds allowed).
bool ends(const Launched& process) {
    return test_support::wait_until([&] { return !alive(process); }, 5s);
}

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

// Every app is an audio client from launch, playing or not, unless it never connects.
TEST(MacsimApp, AppPlaysAFileOrNothingOrNeverConnects) {
    TempWorld world_dir;
    world_dir.install("tencent");
    world_dir.install("wemeet");
    const fs::path wav = fs::path(world_dir.root()) / "speech.wav";
    world::write_file(wav, "RIFF");  // the app only registers the file's path
    const Launched playing = world_dir.launch("tencent", {"--audio", wav.string()});
    const Launched silent = world_dir.launch("wemeet");
    const Launched unconnected = world_dir.launch("tencent", {"--no-audio"});

    const auto audio = audio_of(playing.pid);
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(audio[0].source.wav, wav.string());
    EXPECT_EQ(audio[0].source.level, 0.25);
    const auto quiet = audio_of(silent.pid);
    ASSERT_EQ(quiet.size(), 1u);
    EXPECT_TRUE(quiet[0].source.silent());
    EXPECT_EQ(quiet[0].start_time, silent.start);
    EXPECT_TRUE(audio_of(unconnected.pid).empty());
    EXPECT_EQ(world_dir.macsim({"processes"}), std::to_string(audio[0].id) + " " + std::to_string(playing.pid) + " " +
                                                   std::to_string(playing.start) + " playing\n" +
                                                   std::to_string(quiet[0].id) + " " + std::to_string(silent.pid) +
                                                   " " + std::to_string(silent.start) + " silent\n");
    ASSERT_EQ(world::running_apps().size(), 3u);
    EXPECT_EQ(world::running_apps()[1].bundle_identifier, "com.tencent.meeting");
    EXPECT_EQ(fs::path(world::running_apps()[1].executable_path).filename(), "wemeetapp");
}

TEST(MacsimApp, HelpersAreChildrenOfTheAppInsideOrOutsideItsBundle) {
    TempWorld world_dir;
    world_dir.install("teams");
    const Launched app = world_dir.launch("teams", {"--tone", "300"});
    const Launched inside = world_dir.helper(app.pid, {"--tone", "500", "--level", "0.125"});
    const Launched outside = world_dir.helper(app.pid, {"--outside"});
    const Launched unconnected = world_dir.helper(app.pid, {"--no-audio"});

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
    ASSERT_EQ(audio_of(outside.pid).size(), 1u);
    EXPECT_TRUE(audio_of(outside.pid)[0].source.silent());
    EXPECT_TRUE(audio_of(unconnected.pid).empty());
    EXPECT_TRUE(alive(unconnected));
}

// However a process ends, its process object leaves the list with it, and no ID is
// handed out twice.
// A service launchd starts for the app: inside its bundle, its parent PID 1, gone when
// the app goes.
TEST(MacsimApp, ADetachedHelperIsNoChildOfTheAppAndEndsWithIt) {
    TempWorld world_dir;
    world_dir.install("teams");
    const Launched app = world_dir.launch("teams");
    const Launched helper = world_dir.helper(app.pid, {"--detached", "--tone", "500"});
    const auto info = info_of(helper.pid);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->pbi_ppid, 1u);
    EXPECT_EQ(kernel_path(helper.pid), fs::canonical(world::bundle_helper(kind("teams"))).string());
    ASSERT_EQ(audio_of(helper.pid).size(), 1u);
    world_dir.quit(app.pid);
    EXPECT_TRUE(test_support::wait_until([&] { return !alive(helper); }, 3s));
    EXPECT_TRUE(audio_of(helper.pid).empty());
}

// Whether a client's output runs is its own state, apart from what it plays: running
// while it plays (a silent file too) unless told, and changed while it runs.
TEST(MacsimApp, OutputRunsWhileItPlaysUnlessTold) {
    TempWorld world_dir;
    world_dir.install("zoom");
    const Launched silent = world_dir.launch("zoom");
    const Launched playing = world_dir.helper(silent.pid, {"--tone", "500"});
    const Launched muted = world_dir.helper(silent.pid, {"--output", "running"});
    const Launched stalling = world_dir.helper(silent.pid, {"--stalls-taps"});
    EXPECT_FALSE(audio_of(silent.pid).at(0).output_running);
    EXPECT_TRUE(audio_of(playing.pid).at(0).output_running);
    EXPECT_TRUE(audio_of(muted.pid).at(0).output_running);
    EXPECT_TRUE(audio_of(stalling.pid).at(0).stalls_taps);
    EXPECT_FALSE(audio_of(playing.pid).at(0).stalls_taps);

    world_dir.macsim({"app", "output", std::to_string(silent.pid), "running"});
    world_dir.macsim({"app", "output", std::to_string(playing.pid), "idle"});
    EXPECT_TRUE(audio_of(silent.pid).at(0).output_running);
    EXPECT_FALSE(audio_of(playing.pid).at(0).output_running);
    EXPECT_EQ(world_dir.macsim_result({"app", "output", std::to_string(silent.pid), "loud"}).status, 2);
}

TEST(MacsimApp, AKilledProcessLeavesTheProcessList) {
    TempWorld world_dir;
    world_dir.install("zoom");
    const Launched app = world_dir.launch("zoom");
    const Launched helper = world_dir.helper(app.pid, {"--tone", "880"});
    const std::uint32_t app_object = audio_of(app.pid).at(0).id;
    const std::uint32_t helper_object = audio_of(helper.pid).at(0).id;

    ::kill(helper.pid, SIGKILL);
    ASSERT_TRUE(ends(helper));
    EXPECT_TRUE(audio_of(helper.pid).empty());
    EXPECT_EQ(world_dir.macsim({"processes"}).rfind(std::to_string(app_object) + " ", 0), 0u);

    const Launched next = world_dir.helper(app.pid);
    EXPECT_GT(audio_of(next.pid).at(0).id, helper_object);

    ::kill(app.pid, SIGKILL);
    ASSERT_TRUE(ends(app));
    EXPECT_TRUE(audio_of(app.pid).empty());
    // Its helper lives on, orphaned, and keeps its object until it ends too.
    EXPECT_EQ(audio_of(next.pid).size(), 1u);
    ::kill(next.pid, SIGKILL);
    ASSERT_TRUE(ends(next));
    EXPECT_TRUE(world::audio_processes().empty());
    EXPECT_EQ(world_dir.macsim({"processes"}), "");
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

// Quitting a process that has already gone is not an error; its running-application
// record goes with it.
TEST(MacsimApp, QuittingAGoneProcessRemovesWhatItLeft) {
    TempWorld world_dir;
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    int status = 0;
    ::waitpid(gone, &status, 0);
    world::add_running_app({gone, 1, "us.zoom.xos", "/x"});

    world_dir.quit(gone);
    EXPECT_FALSE(has_record(gone));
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
        {{"app", "launch", "zoom", "--no-audio", "--tone", "440"}, 2},
        {{"app", "launch", "zoom", "--level", "0.5", "--no-audio"}, 2},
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
