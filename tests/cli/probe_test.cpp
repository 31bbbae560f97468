// The probe command as the parent application sees it: the bytes on standard output,
// the error line and the exit status.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tests/support/events.h"
#include "tests/support/temp_world.h"

namespace {

using test_support::RunResult;
using test_support::TempWorld;

TEST(ProbeCommand, WritesTheReportAndExitsZero) {
    TempWorld world;
    world.macsim({"device", "add", "BlackHole 2ch", "BH-UID"});
    world.macsim({"default", "output", "BH-UID"});
    world.install("teams-classic");

    const RunResult result = world.tool({"probe"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out,
              R"({"protocol":1,"platform":"darwin","build":0,"osVersion":"14.5.0",)"
              R"("outputs":[{"id":"BH-UID","name":"BlackHole 2ch"}],"defaults":{"input0":null,"output0":"BH-UID"},)"
              R"("applications":[{"id":"tencent","installed":false},{"id":"zoom","installed":false},)"
              R"({"id":"teams","installed":true}],"processes":[]})"
              "\n");
}

TEST(ProbeCommand, InventoryFailureLeavesTheReportOpen) {
    struct Case {
        std::vector<std::string> arrange;
        std::string code;
    };
    const Case cases[] = {
        {{"device", "set", "SPEAKERS", "--name-fault", "null"}, "missing_device_string"},
        {{"device", "set", "SPEAKERS", "--name-fault", "invalid"}, "invalid_device_string"},
        {{"fault", "set", "device_list_size", "6"}, "invalid_device_inventory"},
        {{"fault", "set", "device_list_size", "65540"}, "invalid_device_inventory"},
    };
    for (const Case& c : cases) {
        TempWorld world;
        world.macsim({"device", "add", "BlackHole 2ch", "BH-UID"});
        world.macsim({"device", "add", "Speakers", "SPEAKERS"});
        world.macsim(c.arrange);

        const RunResult result = world.tool({"probe"});
        EXPECT_EQ(result.status, 1) << c.code;
        EXPECT_EQ(result.out, R"({"protocol":1,"platform":"darwin","build":0,"osVersion":"14.5.0","outputs":[)")
            << c.code;
        EXPECT_EQ(result.err, test_support::event::line(test_support::event::error(c.code)));
    }
}

TEST(ProbeCommand, CreatedIsTheStartTimeThatWatchAccepts) {
    TempWorld world;
    world.install("zoom");
    const test_support::Launched zoom = world.launch("zoom");

    const RunResult probe = world.tool({"probe"});
    ASSERT_EQ(probe.status, 0) << probe.err;
    std::smatch match;
    ASSERT_TRUE(
        std::regex_search(probe.out, match, std::regex(R"re(\{"pid":(\d+),"parentPid":\d+,"created":"(\d+)")re")))
        << probe.out;
    EXPECT_EQ(match[1].str(), std::to_string(zoom.pid));

    auto watch = world.start_tool(
        {"watch", "--parent", test_support::parent_pid_text(), match[1].str(), match[2].str(), "--app", "zoom"});
    EXPECT_EQ(watch->read_err_line(), test_support::event::ready);
}

}  // namespace
