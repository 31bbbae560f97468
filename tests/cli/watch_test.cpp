// `watch` from the outside: the ready line, then one error line when the run ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/child.h"
#include "tests/support/deadline.h"
#include "tests/support/events.h"
#include "tests/support/temp_world.h"

namespace {

using namespace std::chrono_literals;
using test_support::Clock;
namespace event = test_support::event;

class Watch : public testing::Test {
protected:
    void SetUp() override {
        world.install("zoom");
        zoom = world.launch("zoom");
    }

    // A watch of the stand-in Zoom, started as the test's child, with its ready line read.
    std::unique_ptr<test_support::Child> start(const std::vector<std::string>& app = {"--app", "zoom"}) {
        std::vector<std::string> args{"watch", "--parent", test_support::parent_pid_text(), std::to_string(zoom.pid),
                                      std::to_string(zoom.start)};
        args.insert(args.end(), app.begin(), app.end());
        return world.start_tool(args);
    }

    test_support::TempWorld world;
    test_support::Launched zoom;
};

// The status flags of the child's descriptor 1, as the kernel shows them.
long stdout_flags(pid_t pid) {
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/1");
    std::string key;
    while (info >> key) {
        if (key == "flags:") {
            std::string octal;
            info >> octal;
            return std::stol(octal, nullptr, 8);
        }
    }
    return -1;
}

class WatchSignal : public Watch, public testing::WithParamInterface<int> {};

TEST_P(WatchSignal, EndsWithOneCancelledLine) {
    auto tool = start();
    ASSERT_EQ(tool->read_err_line(), event::ready);
    EXPECT_NE(stdout_flags(tool->pid()) & O_NONBLOCK, 0);

    const auto signalled = Clock::now();
    // Several signals in a row still give one line.
    for (int i = 0; i < 3; ++i) tool->signal(GetParam());
    const auto status = tool->wait(5s);
    ASSERT_TRUE(status);
    EXPECT_LT(Clock::now() - signalled, 1s);
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(tool->read_err_all(), event::line(event::error("cancelled")));
    EXPECT_EQ(tool->read_out_all(), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, WatchSignal, testing::Values(SIGTERM, SIGINT),
                         [](const testing::TestParamInfo<int>& info) {
                             return info.param == SIGTERM ? std::string("Term") : std::string("Int");
                         });

TEST_F(Watch, EndsWhenTheMeetingQuits) {
    auto tool = start();
    ASSERT_EQ(tool->read_err_line(), event::ready);
    world.quit(zoom.pid);
    const auto status = tool->wait(5s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(tool->read_err_all(), event::line(event::error("process_changed")));
}

TEST_F(Watch, EndsWhenTheParentExits) {
    // The tool's parent is a shell that the test kills; the tool, now an orphan, still
    // writes into the test's pipes.
    std::vector<std::string> argv{"/bin/sh",
                                  "-c",
                                  "\"$0\" watch --parent $$ \"$1\" \"$2\" --app zoom & wait",
                                  test_support::tool_path(),
                                  std::to_string(zoom.pid),
                                  std::to_string(zoom.start)};
    test_support::Child shell(argv, world.env());
    ASSERT_EQ(shell.read_err_line(), event::ready);
    shell.signal(SIGKILL);
    ASSERT_TRUE(shell.wait());
    // A parent that is gone is "process_changed", not "parent_changed". The stream ends
    // when the tool has exited.
    EXPECT_EQ(shell.read_err_all(5s), event::line(event::error("process_changed")));
}

TEST_F(Watch, OfZoomWithoutAppIsRefused) {
    auto tool = start({});
    const auto status = tool->wait(5s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(tool->read_err_all(), event::line(event::error("process_changed")));
}

}  // namespace
