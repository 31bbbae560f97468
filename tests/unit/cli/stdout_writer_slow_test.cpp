#include <gtest/gtest.h>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/cli/stdout_writer.h"
#include "tests/support/errors.h"
#include "tests/support/pipes.h"
#include "tests/unit/cli/stdout_writer_fixture.h"

namespace tavrel_audio {
namespace {

using namespace std::chrono_literals;

TEST(WriteAllSlow, ReaderThatNeverReadsIsABacklogAfterOneSecond) {
    test_support::Pipe pipe;
    pipe.fill();
    const std::vector<char> block(64, 'a');
    const auto began = std::chrono::steady_clock::now();
    const std::string error = test_support::error_of(
        [&] { write_all(block.data(), block.size(), writer_test::own_lifetime(), pipe.write_end()); });
    const auto waited = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(error, "pipe_backlog");
    // The whole budget is given before giving up, and no more than a few passes past it.
    EXPECT_GE(waited, 1s);
    EXPECT_LT(waited, 5s);
}

}  // namespace
}  // namespace tavrel_audio
