#include "src/cli/events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/events.h"
#include "tests/support/pipes.h"
#include "tests/support/stderr_capture.h"

namespace tavrel_audio {
namespace {

using namespace std::string_literals;

struct Quoting {
    std::string text;
    std::string json;
};

class JsonString : public testing::TestWithParam<Quoting> {};

TEST_P(JsonString, QuotesByteForByte) { EXPECT_EQ(json_string(GetParam().text), GetParam().json); }

INSTANTIATE_TEST_SUITE_P(Bytes, JsonString,
                         testing::Values(Quoting{"", R"("")"}, Quoting{R"(a"b\c)", R"("a\"b\\c")"},
                                         // Control bytes only ever get the \u00xx form, in lower case.
                                         Quoting{"\t\n\r\b\f", R"("\u0009\u000a\u000d\u0008\u000c")"},
                                         Quoting{"\0x\x1b\x1f"s, R"("\u0000x\u001b\u001f")"},
                                         // DEL, the solidus and multi-byte UTF-8 (even invalid) pass unchanged.
                                         Quoting{"\x7f/会议\xff\x80", "\"\x7f/会议\xff\x80\""},
                                         Quoting{"CoreAudio error -50", R"("CoreAudio error -50")"}));

TEST(EventLines, HaveTheirExactBytes) {
    EXPECT_EQ(ready_line(), "{\"type\":\"ready\"}\n");
    EXPECT_EQ(ready_line().size(), 17u);
    EXPECT_EQ(rebuilt_line("format_changed"), "{\"type\":\"rebuilt\",\"code\":\"format_changed\"}\n");
    EXPECT_EQ(rebuilt_line("format_changed").size(), 43u);
    EXPECT_EQ(error_line("cancelled"), "{\"type\":\"error\",\"code\":\"cancelled\"}\n");
    // The error code is quoted; the rebuilt code is not (it is always a fixed word).
    EXPECT_EQ(error_line("a\"b\n"), "{\"type\":\"error\",\"code\":\"a\\\"b\\u000a\"}\n");
}

TEST(EventLines, GoToStandardErrorOneAfterTheOther) {
    test_support::StderrCapture captured;
    ready();
    rebuilt("processes_changed");
    write_error("CoreAudio error -50");
    namespace event = test_support::event;
    EXPECT_EQ(captured.text(), event::line(event::ready) + event::line(event::rebuilt("processes_changed")) +
                                   event::line(event::error("CoreAudio error -50")));
}

// Standard error may share a non-blocking description with standard output. A line that
// meets a full pipe waits for the reader and arrives whole, after what was there before.
TEST(EventLines, WaitForAFullNonBlockingDescriptorAndArriveWhole) {
    test_support::Pipe pipe;
    const std::size_t filled = pipe.fill();
    std::string received;
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        received = pipe.reader().all(std::chrono::seconds(5));
    });
    write_event_line(error_line("capture_backlog"), pipe.write_end());
    pipe.close_write();
    reader.join();
    ASSERT_EQ(received.size(), filled + error_line("capture_backlog").size());
    EXPECT_EQ(received.substr(filled), error_line("capture_backlog"));
}

}  // namespace
}  // namespace tavrel_audio
