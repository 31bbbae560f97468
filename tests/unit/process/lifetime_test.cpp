#include "src/process/lifetime.h"

#include <gtest/gtest.h>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "src/process/watch.h"
#include "tests/support/child.h"
#include "tests/support/errors.h"
#include "tests/support/events.h"
#include "tests/support/process_records.h"
#include "tests/support/stderr_capture.h"

namespace tavrel_audio {
namespace {

using test_support::after_exec;
using test_support::error_of;
namespace event = test_support::event;

// Two real processes standing in for the parent application and the meeting process.
struct Processes {
    std::unique_ptr<test_support::Child> parent =
        std::make_unique<test_support::Child>(std::vector<std::string>{"/bin/sleep", "30"});
    std::unique_ptr<test_support::Child> target =
        std::make_unique<test_support::Child>(std::vector<std::string>{"/bin/sleep", "30"});
    const std::string sleep = std::filesystem::canonical("/bin/sleep").string();
    Lifetime lifetime{after_exec(parent->pid(), sleep), after_exec(target->pid(), sleep), true};

    void end(std::unique_ptr<test_support::Child>& child) {
        child->signal(SIGKILL);
        ASSERT_TRUE(child->wait());
    }
};

struct Change {
    const char* name;
    std::function<void(Processes&)> apply;
    const char* code;
};

class CheckAlive : public testing::TestWithParam<Change> {
protected:
    void TearDown() override { interrupted = false; }
};

TEST_P(CheckAlive, RaisesTheFirstChange) {
    Processes processes;
    GetParam().apply(processes);
    EXPECT_EQ(error_of([&] { processes.lifetime.checkAlive(); }), GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, CheckAlive,
    testing::Values(
        Change{"Nothing", [](Processes&) {}, ""},
        Change{"ParentExited", [](Processes& p) { p.end(p.parent); }, "process_changed"},
        Change{"ParentPidReused", [](Processes& p) { p.lifetime.parent.start_time += 1; }, "parent_changed"},
        // Only the parent's start time counts.
        Change{"ParentPathDiffers", [](Processes& p) { p.lifetime.parent.path = "/elsewhere"; }, ""},
        Change{"TargetExited", [](Processes& p) { p.end(p.target); }, "process_changed"},
        Change{"TargetPidReused", [](Processes& p) { p.lifetime.target.start_time -= 1; }, "process_changed"},
        Change{"TargetPathDiffers", [](Processes& p) { p.lifetime.target.path += "x"; }, "process_changed"},
        Change{"ParentCheckedBeforeTarget",
               [](Processes& p) {
                   p.lifetime.parent.start_time += 1;
                   p.end(p.target);
               },
               "parent_changed"},
        // Without a target (play) the target is never looked at.
        Change{"NoTarget",
               [](Processes& p) {
                   p.end(p.target);
                   p.lifetime.has_target = false;
               },
               ""},
        // A signal wins over everything else.
        Change{"Interrupted",
               [](Processes& p) {
                   p.end(p.parent);
                   p.end(p.target);
                   interrupt(SIGTERM);
               },
               "cancelled"}),
    [](const testing::TestParamInfo<Change>& info) { return info.param.name; });

class WatchLoop : public testing::Test {
protected:
    void TearDown() override { interrupted = false; }
};

TEST_F(WatchLoop, WritesReadyBeforeTheFirstCheck) {
    Processes processes;
    interrupt(SIGINT);
    test_support::StderrCapture captured;
    EXPECT_EQ(error_of([&] { watch(processes.lifetime); }), "cancelled");
    EXPECT_EQ(captured.text(), event::line(event::ready));
}

TEST_F(WatchLoop, EndsWhenTheTargetGoes) {
    Processes processes;
    test_support::StderrCapture captured;
    processes.end(processes.target);
    EXPECT_EQ(error_of([&] { watch(processes.lifetime); }), "process_changed");
    EXPECT_EQ(captured.text(), event::line(event::ready));
}

}  // namespace
}  // namespace tavrel_audio
