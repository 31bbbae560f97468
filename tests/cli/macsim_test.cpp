// macsim as a whole: it acts only on a world named explicitly.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/temp_world.h"

namespace {

namespace fs = std::filesystem;

struct Refusal {
    std::vector<std::string> args;
    bool with_directory;  // MACSIM_ROOT names a directory that init never made a world
};

class MacsimWithoutWorld : public testing::TestWithParam<Refusal> {};

// Without a world, a command that would change one writes nothing anywhere: not into the
// directory MACSIM_ROOT names, and not into the host's own root (read-only commands stand
// in for the unset case, so that a broken check cannot touch the host).
TEST_P(MacsimWithoutWorld, RefusesWithStatusTwoAndWritesNothing) {
    test_support::TempWorld scratch;  // a folder to point at, and the files a command names
    const fs::path plain = fs::path(scratch.root()) / "plain";
    fs::create_directory(plain);
    std::vector<std::string> argv{test_support::macsim_path()};
    for (auto arg : GetParam().args) {
        if (arg == "$OUT") arg = (fs::path(scratch.root()) / "out.wav").string();
        argv.push_back(arg);
    }
    const std::map<std::string, std::string> env{{"MACSIM_ROOT", GetParam().with_directory ? plain.string() : ""}};

    const auto result = test_support::run(argv, env, "", std::chrono::seconds(10));
    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_NE(result.err.find("MACSIM_ROOT"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("macsim init"), std::string::npos) << result.err;
    EXPECT_TRUE(fs::is_empty(plain));
    EXPECT_FALSE(fs::exists(fs::path(scratch.root()) / "out.wav"));
}

INSTANTIATE_TEST_SUITE_P(Commands, MacsimWithoutWorld,
                         testing::Values(Refusal{{"app", "install", "zoom"}, true},
                                         Refusal{{"app", "launch", "zoom"}, true},
                                         Refusal{{"tcc", "status", "granted"}, true},
                                         Refusal{{"device", "add", "BlackHole 2ch", "BlackHole2ch_UID"}, true},
                                         Refusal{{"played", "BlackHole2ch_UID", "$OUT"}, true},
                                         Refusal{{"live"}, false},
                                         Refusal{{"played", "BlackHole2ch_UID", "$OUT"}, false}));

TEST(Macsim, InitAndHelpNeedNoWorld) {
    test_support::TempWorld scratch;
    const fs::path made = fs::path(scratch.root()) / "mac";
    const std::map<std::string, std::string> unset{{"MACSIM_ROOT", ""}};
    EXPECT_EQ(test_support::run({test_support::macsim_path(), "help"}, unset).status, 0);
    ASSERT_EQ(test_support::run({test_support::macsim_path(), "init", made.string()}, unset).status, 0);
    // The world init made is one the other commands accept.
    const auto install =
        test_support::run({test_support::macsim_path(), "app", "install", "zoom"}, {{"MACSIM_ROOT", made.string()}});
    EXPECT_EQ(install.status, 0) << install.err;
}

}  // namespace
