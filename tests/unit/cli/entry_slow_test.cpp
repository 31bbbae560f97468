// The bound on a stop: what the entry and the event lines do when a command, or standard
// error, does not give way. Each waits out its two-second bound.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "src/cli/entry.h"
#include "src/cli/events.h"
#include "tests/support/deadline.h"
#include "tests/support/events.h"
#include "tests/support/pipes.h"

namespace tavrel_audio {
namespace {

namespace event = test_support::event;
using namespace std::chrono_literals;

// A stop signal ends the run within a bound even while the command is held in a call
// that does not return (a consent prompt holds one for a minute): the cancelled line,
// exit status 1. Run in a child, where the entry may install its handlers.
TEST(EntryStop, EndsARoutineThatNeverReturnsWithinTheBound) {
    test_support::Pipe err;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(err.write_end(), 2);
        ::fcntl(2, F_SETFL, ::fcntl(2, F_GETFL) & ~O_NONBLOCK);
        Routines routines{[] {
            for (;;) ::pause();  // deaf to the interruption flag, as a blocked call is
        }};
        char name[] = "meeting-audio", word[] = "probe";
        char* argv[] = {name, word, nullptr};
        ::_exit(run_entry(2, argv, routines) + 100);
    }
    err.close_write();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto signalled = std::chrono::steady_clock::now();
    ::kill(child, SIGTERM);
    int status = 0;
    ASSERT_TRUE(test_support::wait_until([&] { return ::waitpid(child, &status, WNOHANG) == child; },
                                         std::chrono::seconds(5), std::chrono::milliseconds(5)));
    const auto took = std::chrono::steady_clock::now() - signalled;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_EQ(err.reader().all(std::chrono::seconds(1)), event::line(event::error("cancelled")));
}

// A blocking standard error nobody reads takes the line for at most two seconds, as a
// non-blocking one does.
TEST(EventLinesSlow, GiveUpOnABlockingDescriptorThatTakesNothing) {
    test_support::Pipe err;
    err.fill();
    ::fcntl(err.write_end(), F_SETFL, ::fcntl(err.write_end(), F_GETFL) & ~O_NONBLOCK);
    const auto started = std::chrono::steady_clock::now();
    write_event_line(ready_line(), err.write_end());
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 2500ms);
}

}  // namespace
}  // namespace tavrel_audio
