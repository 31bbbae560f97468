// The entry as the parent application sees it: exit status and exactly one error line.
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/events.h"
#include "tests/support/temp_world.h"

namespace {

namespace event = test_support::event;

struct Run {
    std::vector<std::string> words;
    std::string err;
};

class EntryBinary : public testing::TestWithParam<Run> {};

TEST_P(EntryBinary, FailsWithOneErrorLineAndStatusOne) {
    test_support::TempWorld world;
    std::vector<std::string> words;
    for (auto word : GetParam().words) {
        if (word == "$PARENT") word = test_support::parent_pid_text();
        words.push_back(word);
    }
    const auto result = world.tool(words, "", std::chrono::seconds(10));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, GetParam().err);
}

std::string out_of_range_text() {
    try {
        (void)std::stoull("18446744073709551616");
    } catch (const std::out_of_range& failure) {
        return failure.what();
    }
    return "";
}

INSTANTIATE_TEST_SUITE_P(
    Lines, EntryBinary,
    testing::Values(Run{{}, event::line(event::error("invalid_arguments"))},
                    Run{{"probe", "--app", "other"}, event::line(event::error("unsupported_application"))},
                    Run{{"play", "--parent", "1", "uid"}, event::line(event::error("invalid_parent"))},
                    Run{{"watch", "--parent", "$PARENT", "1", "2"}, event::line(event::error("invalid_process"))},
                    // Too big for 64 bits: the standard library's own text is the code.
                    Run{{"play", "--parent", "18446744073709551616", "uid"},
                        event::line(event::error(out_of_range_text()))}));

}  // namespace
