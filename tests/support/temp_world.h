// A world of its own for one test: made in a temporary directory, named by
// MACSIM_ROOT in the test's environment while it lives (so the in-process stand-in
// sees it too), and removed with every app it launched.
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/sim/world/world.h"
#include "tests/support/child.h"

namespace test_support {

struct Launched {
    pid_t pid = 0;
    std::uint64_t start = 0;  // start time in microseconds, as the tool computes it
};

class TempWorld {
public:
    explicit TempWorld(const std::string& os_version = world::kDefaultOsVersion, bool with_privacy_framework = true);
    ~TempWorld();
    TempWorld(const TempWorld&) = delete;
    TempWorld& operator=(const TempWorld&) = delete;

    const std::string& root() const { return root_; }
    // Grants the audio-capture permission, as every capture needs. A new world, like a
    // new Mac, has not decided: its taps deliver zeros, `capture` ends with
    // permission_required, and a process's first I/O procedure shows the prompt.
    void grant_capture();
    // Adds speakers and makes them the default output device, as every Mac has one: the
    // device the meeting plays through, which runs at the world's device rate. Returns
    // its object ID.
    std::uint32_t add_default_output();
    // The environment a child needs to see this world.
    std::map<std::string, std::string> env() const { return {{"MACSIM_ROOT", root_}}; }

    // Runs macsim on this world; fails the test when it exits non-zero.
    std::string macsim(const std::vector<std::string>& args);
    RunResult macsim_result(const std::vector<std::string>& args);

    void install(const std::string& app);
    // `macsim app launch` with extra options; the app is quit when the world goes.
    Launched launch(const std::string& app, const std::vector<std::string>& options = {});
    Launched helper(pid_t app, const std::vector<std::string>& options = {});
    void quit(pid_t pid);

    // Runs the tool on this world as a child of the test.
    RunResult tool(const std::vector<std::string>& args, const std::string& input = "",
                   std::chrono::milliseconds timeout = 30s);
    std::unique_ptr<Child> start_tool(const std::vector<std::string>& args);

private:
    std::string root_;
    std::string saved_root_;
    bool had_root_ = false;
    std::vector<pid_t> launched_;
};

std::string parent_pid_text();  // the test process's PID, as `--parent` wants it
Launched parse_launched(const std::string& line);

}  // namespace test_support
