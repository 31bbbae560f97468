#include "src/cli/errors.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

namespace tavrel_audio {
namespace {

// The parent app's developers learn the codes from the protocol reference: every code
// the tool can end or rebuild with has its row there, and the reference names no code
// the tool does not have.
TEST(ErrorCodes, TheProtocolReferenceListsEachCodeTheToolHas) {
    std::ifstream file(std::string(SOURCE_DIR) + "/docs/protocol.md");
    ASSERT_TRUE(file) << "docs/protocol.md";
    std::stringstream text;
    text << file.rdbuf();
    const std::string reference = text.str();

    std::set<std::string> codes;
    for (const std::string_view code : error_codes) codes.emplace(code);
    for (const std::string_view code : rebuild_codes) codes.emplace(code);
    EXPECT_EQ(codes.size(), std::size(error_codes) + std::size(rebuild_codes)) << "a code is listed twice";
    for (const std::string& code : codes) EXPECT_NE(reference.find("| `" + code + "` |"), std::string::npos) << code;

    // Rows of the error table: "| `code` | ...".
    std::istringstream lines(reference);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("| `", 0) != 0) continue;
        const std::size_t end = line.find('`', 3);
        if (end == std::string::npos || line.compare(end, 3, "` |") != 0) continue;
        const std::string code = line.substr(3, end - 3);
        if (code.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") != std::string::npos) continue;
        EXPECT_TRUE(codes.count(code) == 1) << "the reference lists " << code << ", which the tool never raises";
    }
}

}  // namespace
}  // namespace tavrel_audio
