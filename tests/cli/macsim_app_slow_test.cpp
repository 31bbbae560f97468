// macsim app quit against a process that does not end on SIGTERM.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include "platform/sim/world/world.h"
#include "tests/support/process_records.h"
#include "tests/support/temp_world.h"

namespace {

// After the grace period the app is killed, and its record goes with it (its process
// object with the process).
TEST(MacsimAppSlow, AppThatIgnoresTermIsKilledAndForgotten) {
    test_support::TempWorld world_dir;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t stubborn = ::fork();
    if (stubborn == 0) {
        ::signal(SIGTERM, SIG_IGN);
        (void)!::write(ready[1], "x", 1);
        for (;;) ::pause();
    }
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    const auto start = test_support::start_time(stubborn);
    EXPECT_TRUE(start);
    world::add_running_app({stubborn, start.value_or(0), "us.zoom.xos", "/x"});
    world::register_audio_process(stubborn, world::AudioSource{440, "", 0.25, 0});

    const auto result = world_dir.macsim_result({"app", "quit", std::to_string(stubborn)});
    EXPECT_EQ(result.status, 0) << result.err;
    int status = 0;
    ASSERT_EQ(::waitpid(stubborn, &status, 0), stubborn);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_TRUE(world::running_apps().empty());
    EXPECT_TRUE(world::audio_processes().empty());
}

}  // namespace
