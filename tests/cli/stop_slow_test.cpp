// A stop signal ends a command within a bound even while standard error takes nothing:
// a parent that stopped reading it must not keep the tool alive.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/deadline.h"
#include "tests/support/events.h"
#include "tests/support/live_objects.h"
#include "tests/support/pipes.h"
#include "tests/support/temp_world.h"

namespace {

using namespace std::chrono_literals;
using test_support::Clock;
namespace event = test_support::event;

// A blocking pipe already full, as a parent leaves standard error when it stops reading.
class FullPipe {
public:
    FullPipe() {
        pipe_.fill();
        const int fd = pipe_.write_end();
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    int write_end() const { return pipe_.write_end(); }

private:
    test_support::Pipe pipe_;
};

class StopBound : public testing::Test {
protected:
    void SetUp() override {
        world.install("zoom");
        world.grant_capture();
        zoom = world.launch("zoom", {"--tone", "1000"});
    }

    std::unique_ptr<test_support::Child> start(const std::string& command, int stderr_fd) {
        return std::make_unique<test_support::Child>(
            std::vector<std::string>{test_support::tool_path(), command, "--parent", test_support::parent_pid_text(),
                                     std::to_string(zoom.pid), std::to_string(zoom.start), "--app", "zoom"},
            world.env(), stderr_fd);
    }

    test_support::TempWorld world;
    test_support::Launched zoom;
};

TEST_F(StopBound, AStandardErrorNobodyReadsHoldsNoCommand) {
    for (const char* command : {"watch", "capture"}) {
        SCOPED_TRACE(command);
        FullPipe err;
        auto tool = start(command, err.write_end());
        std::this_thread::sleep_for(500ms);
        ASSERT_FALSE(tool->wait(0ms)) << "it ended before the signal";
        const auto signalled = Clock::now();
        tool->signal(SIGTERM);
        EXPECT_EQ(tool->wait(6s), 1);
        // Two seconds for the ready line it is held in, two for its teardown and the
        // error line nobody takes.
        EXPECT_LT(Clock::now() - signalled, 4500ms);
        EXPECT_EQ(test_support::held_by(tool->pid()), "");
    }
}

}  // namespace
