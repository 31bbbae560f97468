// The entry as the parent application sees it: exit status and exactly one error line.
#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/child.h"
#include "tests/support/events.h"
#include "tests/support/temp_world.h"

namespace {

namespace event = test_support::event;
namespace fs = std::filesystem;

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
                    // Only --help and --version, each alone, are answered with text.
                    Run{{"-h"}, event::line(event::error("invalid_arguments"))},
                    Run{{"help"}, event::line(event::error("invalid_arguments"))},
                    Run{{"--help", "probe"}, event::line(event::error("invalid_arguments"))},
                    Run{{"--version", "--app", "zoom"}, event::line(event::error("invalid_arguments"))},
                    Run{{"capture"}, event::line(event::error("invalid_arguments"))},
                    Run{{"probe", "--app", "other"}, event::line(event::error("unsupported_application"))},
                    Run{{"play", "--parent", "1", "uid"}, event::line(event::error("invalid_parent"))},
                    Run{{"watch", "--parent", "$PARENT", "1", "2"}, event::line(event::error("invalid_process"))},
                    // Too big for 64 bits: the standard library's own text is the code.
                    Run{{"play", "--parent", "18446744073709551616", "uid"},
                        event::line(event::error(out_of_range_text()))}));

// A person at a terminal: usage and version on stdout, exit 0, stderr untouched (it
// carries event lines only). No world is needed.
TEST(EntryBinary, HelpPrintsTheUsageOfEveryCommand) {
    const auto result = test_support::run({test_support::tool_path(), "--help"}, {}, "", std::chrono::seconds(10));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out.rfind("usage: meeting-audio ", 0), 0U) << result.out;
    for (const char* form : {"probe", "permission [--request]", "play --parent PARENT UID",
                             "capture --parent PARENT PID START", "watch --parent PARENT PID START", "--version"})
        EXPECT_NE(result.out.find(form), std::string::npos) << form;
    EXPECT_EQ(result.out.back(), '\n');
}

// One version for the project: VERSION at the top of the tree, the tool's --version
// (with the backend the build chose), the client package and every mention in the docs.
TEST(EntryBinary, VersionAgreesWithThePackageAndTheDocs) {
    const fs::path source(SOURCE_DIR);
    std::ifstream version_file(source / "VERSION");
    std::string version;
    std::getline(version_file, version);
    ASSERT_TRUE(std::regex_match(version, std::regex(R"(\d+\.\d+\.\d+)"))) << version;

    const auto result = test_support::run({test_support::tool_path(), "--version"}, {}, "", std::chrono::seconds(10));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, "meeting-audio " + version + " (" BUILD_PLATFORM ")\n");

    std::ifstream package(source / "clients/node/package.json");
    EXPECT_EQ(nlohmann::json::parse(package).at("version"), version);

    // "meeting-audio 1.2.3" anywhere in the docs names this version.
    const std::regex mention(R"(meeting-audio (\d+\.\d+\.\d+))");
    int mentions = 0;
    for (const fs::path& doc : {source / "README.md", source / "docs/protocol.md", source / "clients/node/README.md"}) {
        std::ifstream in(doc);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (std::sregex_iterator it(text.begin(), text.end(), mention), end; it != end; ++it, ++mentions)
            EXPECT_EQ((*it)[1].str(), version) << doc;
    }
    EXPECT_GT(mentions, 0) << "the docs show the version somewhere";
}

}  // namespace
