// The permission command over every state the privacy framework can be in.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "platform/sim/world/world.h"
#include "tests/support/deadline.h"
#include "tests/support/temp_world.h"

namespace {

using namespace std::chrono_literals;
using test_support::RunResult;
using test_support::TempWorld;

std::string line(const std::string& word) { return R"({"systemAudio":")" + word + "\"}\n"; }

TEST(PermissionCommand, AnswersAndAsksOnlyWhenUndecided) {
    struct Case {
        const char* status;
        const char* answer;
        bool request;
        const char* word;
        int requests;  // prompts the framework showed
        const char* status_after;
    };
    const Case cases[] = {
        {"granted", "deny", false, "granted", 0, "granted"},      {"granted", "deny", true, "granted", 0, "granted"},
        {"denied", "allow", false, "denied", 0, "denied"},        {"denied", "allow", true, "denied", 0, "denied"},
        {"undecided", "allow", false, "unknown", 0, "undecided"}, {"undecided", "allow", true, "granted", 1, "granted"},
        {"undecided", "deny", true, "denied", 1, "denied"},
    };
    for (const Case& c : cases) {
        TempWorld world;
        world.macsim({"tcc", "status", c.status});
        world.macsim({"tcc", "answer", c.answer});
        std::vector<std::string> args{"permission"};
        if (c.request) args.push_back("--request");

        const RunResult result = world.tool(args);
        const std::string what = std::string(c.status) + " " + c.answer + (c.request ? " --request" : "");
        EXPECT_EQ(result.status, 0) << what;
        EXPECT_EQ(result.err, "") << what;
        EXPECT_EQ(result.out, line(c.word)) << what;
        EXPECT_EQ(world::privacy().requests, c.requests) << what;
        EXPECT_EQ(world::privacy().status, c.status_after) << what;
    }
}

// The framework's binary lies in a versioned bundle up to macOS 15 and in a flat one from
// macOS 26 on; the tool finds it in both.
TEST(PermissionCommand, FindsTheFrameworkInEitherLayout) {
    for (const char* os : {"14.5", "26.0"}) {
        TempWorld world(os);
        world.macsim({"tcc", "answer", "allow"});
        EXPECT_EQ(world.tool({"permission"}).out, line("unknown")) << os;
        EXPECT_EQ(world.tool({"permission", "--request"}).out, line("granted")) << os;
        EXPECT_EQ(world.tool({"permission"}).out, line("granted")) << os;
        EXPECT_EQ(world::privacy().requests, 1) << os;
    }
}

TEST(PermissionCommand, UnknownWithoutTheFramework) {
    TempWorld world(world::kDefaultOsVersion, /*with_privacy_framework=*/false);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"permission"}, {"permission", "--request"}}) {
        const RunResult result = world.tool(args);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, line("unknown"));
    }
}

// A stop while the prompt waits for the user ends the wait at once, and the report says
// what is known.
TEST(PermissionCommand, SignalEndsAnUnansweredRequestAsUnknown) {
    for (const int signal_number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal_number);
        TempWorld world;
        world.macsim({"tcc", "answer", "none"});
        auto tool = world.start_tool({"permission", "--request"});
        ASSERT_EQ(tool->read_out(16, 10s), R"({"systemAudio":")");
        // The opening is flushed before the framework is asked; wait until it has been.
        test_support::wait_until([] { return world::privacy().requests != 0; }, 2s, 10ms);
        ASSERT_EQ(world::privacy().requests, 1);
        tool->signal(signal_number);
        EXPECT_EQ(tool->read_out_all(5s), "unknown\"}\n");
        EXPECT_EQ(tool->wait(5s), 0);
        EXPECT_EQ(tool->read_err_all(), "");
    }
}

}  // namespace
