// The command grammar and the order of its checks, run in-process with recording
// command routines.
#include "src/cli/entry.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/events.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/temp_world.h"

namespace tavrel_audio {
namespace {

namespace event = test_support::event;

struct Outcome {
    int status = -1;
    std::string reached;  // the routine and its arguments, "" when none ran
    std::string err;      // what went to standard error
};

// Runs the entry on `words` (after the program name) with routines that record what
// reached them and check the lifetime they were given.
Outcome run(const std::vector<std::string>& words) {
    Outcome outcome;
    const auto lent = [&](const Lifetime& lifetime, bool with_target) {
        EXPECT_EQ(lifetime.parent.pid, ::getppid());
        EXPECT_EQ(lifetime.has_target, with_target);
    };
    Routines routines{
        [&] { outcome.reached = "probe"; },
        [&](bool request) { outcome.reached = request ? "permission request" : "permission"; },
        [&](const Lifetime& lifetime, const std::string& uid) {
            lent(lifetime, false);
            outcome.reached = "play " + uid;
        },
        [&](const Lifetime& lifetime) {
            lent(lifetime, true);
            outcome.reached = "watch " + std::to_string(lifetime.target.pid);
        },
        [&](const Lifetime& lifetime) {
            lent(lifetime, true);
            outcome.reached = "capture " + std::to_string(lifetime.target.pid);
        },
    };
    std::vector<std::string> args{"meeting-audio"};
    args.insert(args.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    test_support::StderrCapture captured;
    outcome.status = run_entry(static_cast<int>(args.size()), argv.data(), routines, {.process_wide = false});
    outcome.err = captured.text();
    return outcome;
}

// The processes the table names, made on first use and shared by the rows that run in
// one process: a stand-in Zoom and Tencent Meeting, and a PID that names no process
// any more. Rows that name none of them need no world at all.
class Targets {
public:
    // Replaces the placeholder in a word of a table row with this run's value.
    std::string fill(std::string word) {
        const std::pair<const char*, std::function<std::string()>> values[] = {
            {"$PARENT", [] { return std::to_string(::getppid()); }},
            {"$SELF", [] { return std::to_string(::getpid()); }},
            {"$GONE", [this] { return std::to_string(gone()); }},
            {"$ZOOM_START+1", [this] { return std::to_string(app(zoom_, "zoom").start + 1); }},
            {"$ZOOM_START-1", [this] { return std::to_string(app(zoom_, "zoom").start - 1); }},
            {"$ZOOM_START", [this] { return std::to_string(app(zoom_, "zoom").start); }},
            {"$ZOOM", [this] { return std::to_string(app(zoom_, "zoom").pid); }},
            {"$TENCENT_START", [this] { return std::to_string(app(tencent_, "tencent").start); }},
            {"$TENCENT", [this] { return std::to_string(app(tencent_, "tencent").pid); }},
        };
        for (const auto& [name, value] : values) {
            const std::string placeholder = name;
            if (auto at = word.find(placeholder); at != std::string::npos)
                word.replace(at, placeholder.size(), value());
        }
        return word;
    }

private:
    const test_support::Launched& app(std::optional<test_support::Launched>& launched, const char* kind) {
        if (!world_) world_ = std::make_unique<test_support::TempWorld>();
        if (!launched) {
            world_->install(kind);
            launched = world_->launch(kind);
        }
        return *launched;
    }

    pid_t gone() {
        if (!gone_) {
            test_support::Child child({"/bin/true"});
            child.wait();
            gone_ = child.pid();
        }
        return *gone_;
    }

    std::unique_ptr<test_support::TempWorld> world_;
    std::optional<test_support::Launched> zoom_;
    std::optional<test_support::Launched> tencent_;
    std::optional<pid_t> gone_;
};

struct Line {
    std::vector<std::string> words;
    std::string expected;  // the error code, or "-> " and what the routine recorded
};

class Grammar : public testing::TestWithParam<Line> {
protected:
    static void SetUpTestSuite() { targets = new Targets; }
    static void TearDownTestSuite() {
        delete targets;
        targets = nullptr;
    }
    static Targets* targets;
};

Targets* Grammar::targets = nullptr;

TEST_P(Grammar, ReachesTheRoutineOrFailsWithTheCode) {
    std::vector<std::string> words;
    for (const auto& word : GetParam().words) words.push_back(targets->fill(word));
    const std::string expected = targets->fill(GetParam().expected);
    const Outcome outcome = run(words);

    if (expected.rfind("-> ", 0) == 0) {
        EXPECT_EQ(outcome.reached, expected.substr(3));
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.err, "");
    } else {
        EXPECT_EQ(outcome.reached, "");
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.err, event::line(event::error(expected)));
    }
}

using W = std::vector<std::string>;

INSTANTIATE_TEST_SUITE_P(
    Lines, Grammar,
    testing::Values(
        // One-shot commands and the --app pair, which is checked before the command word.
        Line{W{}, "invalid_arguments"}, Line{W{"probe"}, "-> probe"}, Line{W{"probe", "--app", "zoom"}, "-> probe"},
        Line{W{"probe", "--app", "tencent"}, "-> probe"}, Line{W{"probe", "--app", "other"}, "unsupported_application"},
        Line{W{"probe", "--app", "Zoom"}, "unsupported_application"},
        Line{W{"x", "--app", "other"}, "unsupported_application"}, Line{W{"probe", "--app"}, "invalid_arguments"},
        Line{W{"probe", "extra"}, "invalid_arguments"}, Line{W{"Probe"}, "invalid_arguments"},
        Line{W{"prob"}, "invalid_arguments"}, Line{W{"x", "--app", "zoom"}, "invalid_arguments"},
        Line{W{"permission"}, "-> permission"}, Line{W{"permission", "--request"}, "-> permission request"},
        Line{W{"permission", "--Request"}, "invalid_arguments"},
        Line{W{"permission", "--app", "teams"}, "-> permission"},
        Line{W{"permission", "--request", "--app", "teams"}, "-> permission request"},
        Line{W{"permission", "--app", "teams", "--request"}, "invalid_arguments"},
        Line{W{"permission", "--request", "extra"}, "invalid_arguments"}, Line{W{"watch"}, "invalid_arguments"},

        // play: the parent is checked before the count of a supervised command.
        Line{W{"play", "--parent", "$PARENT", "uid-1"}, "-> play uid-1"},
        Line{W{"play", "--parent", "$PARENT", "", "--app", "teams"}, "-> play "},
        Line{W{"play", "--parent", "00$PARENT", "uid-1"}, "-> play uid-1"},
        Line{W{"play", "--parent", "$PARENT", "uid-1", "extra"}, "invalid_arguments"},
        Line{W{"play", "--parent", "1", "uid-1", "extra"}, "invalid_parent"},
        Line{W{"play", "--parent", "+$PARENT", "uid-1", "extra"}, "invalid_argument"},
        Line{W{"play", "--Parent", "$PARENT", "uid-1"}, "invalid_arguments"},
        Line{W{"play", "$PARENT", "--parent", "uid-1"}, "invalid_arguments"},
        Line{W{"watch", "--parent", "$PARENT", "$ZOOM"}, "invalid_arguments"},
        Line{W{"capture", "--parent", "$PARENT", "$ZOOM", "$ZOOM_START", "extra"}, "invalid_arguments"},
        Line{W{"stop", "--parent", "$PARENT", "$ZOOM", "$ZOOM_START"}, "invalid_arguments"},

        // PARENT
        Line{W{"play", "--parent", "0", "uid-1"}, "invalid_parent"},
        Line{W{"play", "--parent", "1", "uid-1"}, "invalid_parent"},
        Line{W{"play", "--parent", "2147483648", "uid-1"}, "invalid_parent"},
        Line{W{"play", "--parent", "$SELF", "uid-1"}, "invalid_parent"},
        Line{W{"play", "--parent", "-$PARENT", "uid-1"}, "invalid_argument"},
        Line{W{"play", "--parent", " $PARENT", "uid-1"}, "invalid_argument"},
        Line{W{"play", "--parent", "0x1f", "uid-1"}, "invalid_argument"},
        Line{W{"play", "--parent", "", "uid-1"}, "invalid_argument"},

        // PID and START
        Line{W{"watch", "--parent", "$PARENT", "$ZOOM", "$ZOOM_START", "--app", "zoom"}, "-> watch $ZOOM"},
        Line{W{"capture", "--parent", "$PARENT", "$ZOOM", "$ZOOM_START", "--app", "zoom"}, "-> capture $ZOOM"},
        Line{W{"watch", "--parent", "$PARENT", "$TENCENT", "$TENCENT_START"}, "-> watch $TENCENT"},
        Line{W{"watch", "--parent", "$PARENT", "000$ZOOM", "00$ZOOM_START", "--app", "zoom"}, "-> watch $ZOOM"},
        Line{W{"watch", "--parent", "$PARENT", "12a", "$ZOOM_START", "--app", "zoom"}, "invalid_argument"},
        Line{W{"watch", "--parent", "$PARENT", "+$ZOOM", "$ZOOM_START", "--app", "zoom"}, "invalid_argument"},
        Line{W{"watch", "--parent", "$PARENT", "1", "$ZOOM_START", "--app", "zoom"}, "invalid_process"},
        Line{W{"watch", "--parent", "$PARENT", "0", "$ZOOM_START", "--app", "zoom"}, "invalid_process"},
        Line{W{"capture", "--parent", "$PARENT", "2147483648", "$ZOOM_START", "--app", "zoom"}, "invalid_process"},
        Line{W{"watch", "--parent", "$PARENT", "$GONE", "1", "--app", "zoom"}, "process_changed"},
        // The target is read before START is parsed.
        Line{W{"watch", "--parent", "$PARENT", "$GONE", "x", "--app", "zoom"}, "process_changed"},
        Line{W{"watch", "--parent", "$PARENT", "$ZOOM", "x", "--app", "zoom"}, "invalid_argument"},
        Line{W{"watch", "--parent", "$PARENT", "$ZOOM", "", "--app", "zoom"}, "invalid_argument"},
        Line{W{"watch", "--parent", "$PARENT", "$ZOOM", "$ZOOM_START+1", "--app", "zoom"}, "process_changed"},
        Line{W{"capture", "--parent", "$PARENT", "$ZOOM", "$ZOOM_START-1", "--app", "zoom"}, "process_changed"},

        // The meeting test, for the chosen application (tencent by default).
        Line{W{"watch", "--parent", "$PARENT", "$ZOOM", "$ZOOM_START"}, "process_changed"},
        Line{W{"watch", "--parent", "$PARENT", "$ZOOM", "$ZOOM_START", "--app", "teams"}, "process_changed"},
        Line{W{"capture", "--parent", "$PARENT", "$TENCENT", "$TENCENT_START", "--app", "zoom"}, "process_changed"},
        Line{W{"watch", "--parent", "$PARENT", "$PARENT", "1", "--app", "zoom"}, "process_changed"}));

TEST(GrammarOutOfRange, ReportsTheLibraryTextAsTheCode) {
    std::string library_text;
    try {
        (void)std::stoull("18446744073709551616");
    } catch (const std::out_of_range& failure) {
        library_text = failure.what();
    }
    const Outcome outcome = run({"play", "--parent", "18446744073709551616", "uid-1"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, event::line(event::error(library_text)));
}

TEST(GrammarNoWords, IsInvalid) {
    char* argv[] = {nullptr};
    test_support::StderrCapture captured;
    EXPECT_EQ(run_entry(0, argv, {}, {.process_wide = false}), 1);
    EXPECT_EQ(captured.text(), event::line(event::error("invalid_arguments")));
}

// Capture needs macOS 14.2; watch does not.
TEST(GrammarOlderSystem, GatesCaptureOnly) {
    test_support::TempWorld world("14.1");
    world.install("zoom");
    const auto zoom = world.launch("zoom");
    const W line{"--parent", std::to_string(::getppid()), std::to_string(zoom.pid), std::to_string(zoom.start), "--app",
                 "zoom"};
    W capture{"capture"}, watch{"watch"};
    capture.insert(capture.end(), line.begin(), line.end());
    watch.insert(watch.end(), line.begin(), line.end());

    const Outcome refused = run(capture);
    EXPECT_EQ(refused.reached, "");
    EXPECT_EQ(refused.err, event::line(event::error("macos_unsupported")));
    EXPECT_EQ(run(watch).reached, "watch " + std::to_string(zoom.pid));
}

TEST(GrammarFailures, FromARoutineBecomeTheErrorLine) {
    Routines routines{[] { throw std::runtime_error("CoreAudio error -50"); }};
    char name[] = "meeting-audio", word[] = "probe";
    char* argv[] = {name, word, nullptr};
    test_support::StderrCapture captured;
    EXPECT_EQ(run_entry(2, argv, routines, {.process_wide = false}), 1);
    EXPECT_EQ(captured.text(), event::line(event::error("CoreAudio error -50")));
}

}  // namespace
}  // namespace tavrel_audio
