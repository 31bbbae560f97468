#include "src/process/process.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "src/system/processes.h"
#include "tests/support/child.h"
#include "tests/support/errors.h"
#include "tests/support/process_records.h"

namespace tavrel_audio {
namespace {

using system::process;

using test_support::after_exec;
using test_support::error_of;

struct Parsed {
    std::string text;
    std::uint64_t value;
};

class NumberValue : public testing::TestWithParam<Parsed> {};

TEST_P(NumberValue, ParsesDigits) { EXPECT_EQ(number(GetParam().text.c_str()), GetParam().value); }

INSTANTIATE_TEST_SUITE_P(Digits, NumberValue,
                         testing::Values(Parsed{"0", 0}, Parsed{"0042", 42}, Parsed{"007", 7},
                                         Parsed{"2147483648", 2147483648u}, Parsed{"18446744073709551615", UINT64_MAX},
                                         Parsed{"000000000000000000000000018446744073709551615", UINT64_MAX}));

class NumberRejects : public testing::TestWithParam<std::string> {};

TEST_P(NumberRejects, AnythingButDigits) {
    EXPECT_EQ(error_of([&] { number(GetParam().c_str()); }), "invalid_argument");
}

INSTANTIATE_TEST_SUITE_P(Words, NumberRejects,
                         testing::Values("", "+5", "-5", " 5", "5 ", "0x1f", "1f", "12a", "1_000", "1.0", "٣", "5\n"));

TEST(NumberOutOfRange, PassesTheLibraryFailureOn) {
    // Too big for 64 bits is not "invalid_argument": the standard conversion's own
    // out-of-range failure goes up unchanged.
    EXPECT_THROW(number("18446744073709551616"), std::out_of_range);
    EXPECT_THROW(number("99999999999999999999999"), std::out_of_range);
}

std::uint64_t now_us() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

TEST(ProcessRecord, DescribesARunningProcess) {
    const std::uint64_t before = now_us();
    test_support::Child child({"/bin/sleep", "30"});
    const std::string program = std::filesystem::canonical("/bin/sleep").string();
    const Process first = after_exec(child.pid(), program);
    const Process again = process(child.pid());

    EXPECT_EQ(first.pid, child.pid());
    EXPECT_EQ(first.parent_pid, ::getpid());
    EXPECT_EQ(first.path, program);
    // Microseconds since the epoch: a process started just now, give or take the
    // kernel's clock-tick granularity.
    EXPECT_GT(first.start_time + 5000000, before);
    EXPECT_LT(first.start_time, now_us() + 5000000);
    EXPECT_EQ(again.start_time, first.start_time);
    EXPECT_EQ(again.path, first.path);
}

TEST(ProcessRecord, OfAnExitedProcessRaisesProcessChanged) {
    pid_t gone;
    {
        test_support::Child child({"/bin/true"});
        ASSERT_TRUE(child.wait());
        gone = child.pid();
    }
    EXPECT_EQ(error_of([&] { process(gone); }), "process_changed");
    EXPECT_THROW(process(0), std::runtime_error);
    EXPECT_THROW(process(-1), std::runtime_error);
}

}  // namespace
}  // namespace tavrel_audio
