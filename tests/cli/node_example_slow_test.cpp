// The parent-side example in docs/examples/drive.js, run with Node.js against the built
// tool through the client in clients/node: what the protocol reference shows must work
// as shown.
#include <gtest/gtest.h>

#include "tests/support/temp_world.h"

namespace {

using namespace std::chrono_literals;

TEST(NodeExample, DrivesProbeCaptureAndPlay) {
    test_support::TempWorld world;
    world.macsim({"device", "add", "BlackHole 2ch", "BlackHole2ch_UID"});
    world.macsim({"tcc", "status", "granted"});  // capture needs the audio-capture permission
    world.install("zoom");
    world.launch("zoom", {"--tone", "440"});

    const std::string capture = world.root() + "/capture.s16";
    const auto result =
        test_support::run({"/usr/bin/env", "node", std::string(SOURCE_DIR) + "/docs/examples/drive.js", "--tool",
                           test_support::tool_path(), "--seconds", "2", "--capture-out", capture},
                          world.env(), "", 60s);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    // The last line is the summary: both commands did what the example checks.
    EXPECT_NE(result.out.find("\"capture\":{\"ok\":true"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("\"play\":{\"ok\":true"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("\"events\":[\"ready\",\"error:cancelled\"]"), std::string::npos) << result.out;
    // Two seconds of 16 kHz s16 is about 64000 bytes.
    EXPECT_GT(std::filesystem::file_size(capture), 48000u);
}

}  // namespace
