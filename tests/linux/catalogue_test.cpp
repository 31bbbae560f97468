// The Linux catalogue's identity rule, with a real program placed at an install path.
#include "src/linux/catalogue.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "src/system/meetings.h"
#include "tests/linux/support/installed_app.h"
#include "tests/linux/support/process_wait.h"

using namespace test_support;
using namespace tavrel_linux;

// Identity is checked from both sides: meeting() answers for one given process, and
// running_meetings() searches the whole system. Both must agree that the path decides and that a
// matching file name counts for nothing.
TEST(LinuxCatalogue, InstallPathIsTheIdentityNotTheName) {
    InstalledApp zoom("/usr/bin/sleep", "/opt/zoom/zoom");
    if (!zoom.placed()) GTEST_SKIP() << "a real Zoom is installed here";
    // The same program under the same name anywhere else is not Zoom.
    InstalledApp impostor("/usr/bin/sleep", "/tmp/meeting-audio-impostor/zoom");
    ASSERT_TRUE(impostor.placed());
    // The records are read only once each child shows its final path, because a process that has
    // not yet reached its exec would have another program's path and match nothing.
    const Process real = wait_for_exec(zoom.launch({"10"}).pid(), "/opt/zoom/zoom");
    const Process fake = wait_for_exec(impostor.launch({"10"}).pid(), "/tmp/meeting-audio-impostor/zoom");

    const struct {
        const Process& process;
        const char* id;
        bool expected;
    } cases[] = {
        {real, "zoom", true}, {real, "teams", false}, {real, "tencent", false}, {real, "Zoom", false},
        {real, "", false},    {fake, "zoom", false},  {fake, "teams", false},
    };
    for (const auto& c : cases) EXPECT_EQ(meeting(c.process, c.id), c.expected) << c.process.path << " " << c.id;

    Process reused = real;  // the PID now names a process started at another time
    // Path and PID stay as they were, so a difference of one in the start time has to be enough
    // for a refusal.
    reused.start_time += 1;
    EXPECT_FALSE(meeting(reused, "zoom"));

    std::vector<Process> running;
    // The impostor is still running here, so a count of exactly one also shows that the search
    // passed it over. The count is asserted because running[0] is read next.
    for (const auto& found : tavrel_audio::system::running_meetings())
        if (found.application == "zoom") running.push_back(found.record);
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(running[0].pid, real.pid);
    EXPECT_EQ(running[0].start_time, real.start_time);
}

TEST(LinuxCatalogue, InstalledByPathOrByFlatpak) {
    const std::string flatpak = "/tmp/meeting-audio-flatpak-test";
    // A run that was cut short may have left its tree behind, and an old deployment in it would
    // change the answers.
    std::filesystem::remove_all(flatpak);
    std::filesystem::create_directories(flatpak + "/app/com.tencent.wemeet/current/active");
    // Installed but not deployed: no current/active.
    std::filesystem::create_directories(flatpak + "/app/us.zoom.Zoom/x86_64");
    const std::vector<std::string> dirs{flatpak, "/nonexistent"};

    // With a native install present, the path alone would give true and the Flatpak tree would
    // prove nothing.
    if (!std::filesystem::exists("/opt/wemeet")) {
        EXPECT_TRUE(installed("tencent", dirs));
    }
    if (!std::filesystem::exists("/opt/zoom")) {
        EXPECT_FALSE(installed("zoom", dirs));
        // Nothing but this file changes between the two answers, so the turn from false to true
        // comes from the install path and not from the undeployed Flatpak.
        InstalledApp zoom("/usr/bin/sleep", "/opt/zoom/zoom");
        EXPECT_TRUE(installed("zoom", dirs));
    }
    EXPECT_FALSE(installed("webex", dirs));
    std::filesystem::remove_all(flatpak);
}
