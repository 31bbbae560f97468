// A permission prompt nobody answers: the command gives up after two minutes.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/sim/world/world.h"
#include "tests/support/temp_world.h"

namespace {

using namespace std::chrono_literals;
using test_support::TempWorld;

TEST(PermissionCommandSlow, UnansweredRequestEndsUnknownAfterTwoMinutes) {
    TempWorld world;
    world.macsim({"tcc", "answer", "none"});
    const auto started = std::chrono::steady_clock::now();
    auto tool = world.start_tool({"permission", "--request"});

    // The opening of the line is out before the wait begins.
    EXPECT_EQ(tool->read_out(16, 10s), R"({"systemAudio":")");
    EXPECT_EQ(tool->read_out_all(150s), "unknown\"}\n");
    EXPECT_EQ(tool->wait(10s), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 119s);
    EXPECT_EQ(world::privacy().requests, 1);
    EXPECT_EQ(tool->read_err_all(), "");
}

}  // namespace
