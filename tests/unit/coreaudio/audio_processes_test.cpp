#include "src/coreaudio/audio_processes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "src/system/processes.h"
#include "tests/support/deadline.h"
#include "tests/support/errors.h"
#include "tests/support/temp_world.h"

namespace tavrel_mac {
namespace {

using tavrel_audio::Process;
using tavrel_audio::system::process;

namespace fs = std::filesystem;
using test_support::error_of;
using test_support::TempWorld;
using namespace std::chrono_literals;

// Where a process of a tree runs from. Every one runs the stand-in app's binary, copied
// to that place, so the kernel reports that place as its executable.
enum class Exe {
    app,      // the zoom bundle's main executable
    helper,   // the helper inside the zoom bundle
    outside,  // a helper outside every bundle
    sibling,  // a copy in "zoom.us.apps": a directory that only shares the bundle's name prefix
};

struct Node {
    Exe exe;
    int parent;      // index of an earlier node; -1: a child of the test process
    bool audio;      // has a process object
    uid_t user = 0;  // runs as this user when not 0
};

fs::path executable(Exe exe) {
    const world::AppKind& zoom = *world::find_app_kind("zoom");
    switch (exe) {
        case Exe::app:
            return world::bundle_executable(zoom);
        case Exe::helper:
            return world::bundle_helper(zoom);
        case Exe::outside:
            return world::outside_helper();
        case Exe::sibling:
            break;
    }
    const fs::path copy = world::resolve("/Applications/zoom.us.apps/Contents/MacOS/zoom.us");
    if (!fs::exists(copy)) {
        fs::create_directories(copy.parent_path());
        fs::copy_file(world::bundle_executable(zoom), copy);
        fs::permissions(copy, fs::perms::owner_all);
    }
    return copy;
}

// A tree of stand-in processes built with fork and exec: each node is forked by its
// parent node before that parent execs, so parentage is exactly as described, at any
// depth. Ready once every node has exec'd. Torn down leaves first. The processes never
// connect to audio themselves: the tree registers the objects of the nodes that have
// one.
class ProcessTree {
public:
    explicit ProcessTree(const std::vector<Node>& nodes) : pids_(nodes.size(), 0) {
        std::vector<std::string> paths;
        for (const Node& node : nodes) paths.push_back(executable(node.exe).string());
        std::vector<std::vector<char*>> argvs;
        static char helper_flag[] = "--helper";
        static char no_audio_flag[] = "--no-audio";
        for (auto& path : paths) argvs.push_back({path.data(), helper_flag, no_audio_flag, nullptr});
        std::vector<std::vector<int>> children(nodes.size());
        for (const Node& node : nodes) users_.push_back(node.user);
        for (std::size_t i = 0; i < nodes.size(); ++i)
            if (nodes[i].parent >= 0) children[nodes[i].parent].push_back(static_cast<int>(i));

        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            if (nodes[i].parent >= 0) continue;
            const pid_t pid = ::fork();
            if (pid < 0) throw std::runtime_error("fork");
            if (pid == 0) become(static_cast<int>(i), children, argvs, users_, fds[1]);
            roots_.push_back(pid);
        }
        ::close(fds[1]);
        // Each node reports its PID, then execs; the pipe ends when every copy of its
        // write end has gone with an exec (or an exit).
        Report report;
        pollfd in{fds[0], POLLIN, 0};
        while (::poll(&in, 1, 10000) > 0 && ::read(fds[0], &report, sizeof report) == sizeof report)
            pids_[report.index] = report.pid;
        ::close(fds[0]);
        for (pid_t pid : pids_)
            if (pid <= 0) throw std::runtime_error("a process of the tree did not start");

        for (std::size_t i = 0; i < nodes.size(); ++i)
            if (nodes[i].audio) ids_.push_back(world::register_audio_process(pids_[i], {440}));
    }

    ~ProcessTree() {
        for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) ::kill(*it, SIGTERM);
        for (pid_t root : roots_) {
            int status = 0;
            if (!test_support::wait_until([&] { return ::waitpid(root, &status, WNOHANG) != 0; }, 5s, 5ms)) {
                ::kill(root, SIGKILL);
                ::waitpid(root, &status, 0);
            }
        }
    }

    pid_t pid(int index) const { return pids_[index]; }
    // The process object of `index` (which must play).
    AudioObjectID object(const std::vector<Node>& nodes, int index) const {
        int n = 0;
        for (int i = 0; i < index; ++i) n += nodes[i].audio ? 1 : 0;
        return ids_[n];
    }

private:
    struct Report {
        int index;
        pid_t pid;
    };

    // In a forked child: only async-signal-safe calls from here on.
    [[noreturn]] static void become(int index, const std::vector<std::vector<int>>& children,
                                    const std::vector<std::vector<char*>>& argvs, const std::vector<uid_t>& users,
                                    int report_fd) {
        for (int child : children[index])
            if (::fork() == 0) become(child, children, argvs, users, report_fd);
        const Report report{index, ::getpid()};
        (void)!::write(report_fd, &report, sizeof report);
        if (users[index] != 0 && ::setuid(users[index]) != 0) ::_exit(126);
        ::execv(argvs[index][0], argvs[index].data());
        ::_exit(127);
    }

    std::vector<pid_t> pids_;
    std::vector<pid_t> roots_;
    std::vector<AudioObjectID> ids_;
    std::vector<uid_t> users_;
};

struct TreeCase {
    const char* name;
    std::vector<Node> nodes;  // node 0 is the target
    std::vector<int> found;   // nodes whose process objects belong to the target
};

class AudioProcessTree : public testing::TestWithParam<TreeCase> {};

TEST_P(AudioProcessTree, FindsTheTargetAndItsHelpersInsideTheBundle) {
    const TreeCase& c = GetParam();
    TempWorld world;
    world.install("zoom");
    // Another user must be able to reach the stand-in's executables.
    fs::permissions(world.root(),
                    fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::add);
    ProcessTree tree(c.nodes);

    std::vector<AudioObjectID> expected;
    for (int index : c.found) expected.push_back(tree.object(c.nodes, index));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(audio_processes(process(tree.pid(0))), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Trees, AudioProcessTree,
    testing::Values(TreeCase{"TargetAlone", {{Exe::app, -1, true}}, {0}},
                    TreeCase{"ChildInsideTheBundle", {{Exe::app, -1, true}, {Exe::helper, 0, true}}, {0, 1}},
                    TreeCase{"OnlyTheChildPlays", {{Exe::app, -1, false}, {Exe::helper, 0, true}}, {1}},
                    TreeCase{"GrandchildInsideTheBundle",
                             {{Exe::app, -1, true}, {Exe::helper, 0, false}, {Exe::helper, 1, true}},
                             {0, 2}},
                    // Only the object's own process must lie in the bundle, not those in between.
                    TreeCase{"GrandchildBelowAnOutsideParent",
                             {{Exe::app, -1, false}, {Exe::outside, 0, true}, {Exe::helper, 1, true}},
                             {2}},
                    TreeCase{"ChildOutsideTheBundle", {{Exe::app, -1, true}, {Exe::outside, 0, true}}, {0}},
                    TreeCase{
                        "ChildInASiblingWithTheSameNamePrefix", {{Exe::app, -1, true}, {Exe::sibling, 0, true}}, {0}},
                    // Inside the bundle but no descendant of the target (a service the system
                    // started for the app): a helper of the same user belongs all the same ...
                    TreeCase{"BundleHelperOfAnotherParent", {{Exe::app, -1, true}, {Exe::helper, -1, true}}, {0, 1}},
                    // ... one of another user does not, unless the target started it ...
                    TreeCase{"BundleHelperOfAnotherUser", {{Exe::app, -1, true}, {Exe::helper, -1, true, 65534}}, {0}},
                    TreeCase{"ChildOfAnotherUser", {{Exe::app, -1, true}, {Exe::helper, 0, true, 65534}}, {0, 1}},
                    // ... and neither does another instance of the application itself.
                    TreeCase{"AnotherInstanceOfTheApp", {{Exe::app, -1, true}, {Exe::app, -1, true}}, {0}},
                    // Without a bundle prefix nothing but the target's own object can match.
                    TreeCase{"TargetOutsideEveryBundle",
                             {{Exe::outside, -1, true}, {Exe::outside, 0, true}, {Exe::helper, 0, true}},
                             {0}}),
    [](const testing::TestParamInfo<TreeCase>& info) { return std::string(info.param.name); });

TEST(AudioProcesses, LeavesOutAProcessLaunchedSeparatelyFromTheSameBundle) {
    TempWorld world;
    world.install("zoom");
    const auto target = world.launch("zoom", {"--tone", "440"});
    world.launch("zoom", {"--tone", "880"});
    const auto found = audio_processes(process(target.pid));
    ASSERT_EQ(found.size(), 1u);
    for (const auto& object : world::audio_processes()) {
        if (object.id == found[0]) {
            EXPECT_EQ(object.pid, target.pid);
        }
    }
}

// The system can still list an object whose process has just ended.
TEST(AudioProcesses, LeavesOutObjectsOfProcessesThatHaveGone) {
    TempWorld world;
    world.install("zoom");
    const std::vector<Node> nodes{{Exe::app, -1, true}};
    ProcessTree tree(nodes);
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    world::register_audio_process(gone, {440});
    world::set_fault("process_objects_linger", true);
    ASSERT_EQ(world::audio_process_records().size(), 2u);

    EXPECT_EQ(audio_processes(process(tree.pid(0))), (std::vector<AudioObjectID>{tree.object(nodes, 0)}));
}

// What a helper of the same user is, the process that reused the target's PID decides
// nothing: helpers belong to the target only while it runs.
TEST(AudioProcesses, NothingBelongsToATargetWhosePidWasReused) {
    TempWorld world;
    world.install("zoom");
    ProcessTree tree({{Exe::app, -1, true}, {Exe::helper, 0, true}});
    Process earlier = process(tree.pid(0));
    earlier.start_time -= 1;  // the target as recorded before its PID came to this process
    EXPECT_TRUE(audio_processes(earlier).empty());
}

TEST(AudioProcesses, ComeBackInNumericOrderWhateverTheListOrder) {
    TempWorld world;
    world.install("zoom");
    ProcessTree tree({{Exe::app, -1, true}, {Exe::helper, 0, true}});
    // The system may list its objects in any order: list the two as 10, then 9.
    const fs::path list = world::state_dir() / "audio_processes.json";
    world::json entries = world::read_json(list, world::json::array());
    ASSERT_EQ(entries.size(), 2u);
    entries[0]["id"] = 10;
    entries[1]["id"] = 9;
    world::write_json(list, entries);

    EXPECT_EQ(audio_processes(process(tree.pid(0))), (std::vector<AudioObjectID>{9, 10}));
}

struct ListFault {
    const char* name;
    world::json size;   // what the size query of the list reports
    const char* error;  // none: the call succeeds
    bool finds_target;
};

class AudioProcessListSize : public testing::TestWithParam<ListFault> {};

TEST_P(AudioProcessListSize, IsCheckedBeforeTheListIsRead) {
    const ListFault& c = GetParam();
    TempWorld world;
    world.install("zoom");
    ProcessTree tree({{Exe::app, -1, true}});
    world::set_fault("process_list_size", c.size);
    const Process target = process(tree.pid(0));
    if (c.error != nullptr) {
        EXPECT_EQ(error_of([&] { audio_processes(target); }), c.error);
        return;
    }
    EXPECT_EQ(audio_processes(target).size(), c.finds_target ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, AudioProcessListSize,
                         testing::Values(ListFault{"Empty", 0, nullptr, false},
                                         // The largest list accepted: the slots the read leaves empty are skipped.
                                         ListFault{"LargestAccepted", 65536, nullptr, true},
                                         ListFault{"OneIdTooMany", 65540, "invalid_process_inventory", false},
                                         ListFault{"NotWholeIds", 6, "invalid_process_inventory", false}),
                         [](const testing::TestParamInfo<ListFault>& info) { return std::string(info.param.name); });

TEST(AudioProcesses, AFailedListReadIsACoreAudioError) {
    TempWorld world;
    world::set_fault("property_status", world::json::array({{{"object", 1}, {"selector", "prs#"}, {"status", -50}}}));
    EXPECT_EQ(error_of([] { audio_processes(process(::getpid())); }), "CoreAudio error -50");
}

TEST(AudioProcesses, AnObjectWhosePidCannotBeReadIsSkipped) {
    TempWorld world;
    world.install("zoom");
    const std::vector<Node> nodes{{Exe::app, -1, true}, {Exe::helper, 0, true}};
    ProcessTree tree(nodes);
    const AudioObjectID broken = tree.object(nodes, 0);
    world::set_fault("property_status",
                     world::json::array({{{"object", broken}, {"selector", "ppid"}, {"status", "!obj"}}}));
    EXPECT_EQ(audio_processes(process(tree.pid(0))), (std::vector<AudioObjectID>{tree.object(nodes, 1)}));
}

}  // namespace
}  // namespace tavrel_mac
