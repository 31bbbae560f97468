// A simulated Mac for a benchmark: a world of its own with the audio-capture permission
// granted and the stand-in Zoom installed and running; removed, with the app, when it
// goes. Needs MACSIM_BIN and MACSIM_TCC_LIB defined by the benchmark's target.
#pragma once

#include <stdlib.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "bench/support.h"
#include "platform/sim/world/world.h"

namespace bench {

// Runs macsim with `args`; its standard output. Throws when it fails.
inline std::string macsim(const std::vector<std::string>& args) {
    std::vector<std::string> argv{MACSIM_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::optional<std::string> out = output_of(argv);
    if (!out) throw std::runtime_error("macsim " + args[0] + (args.size() > 1 ? " " + args[1] : "") + " failed");
    return *out;
}

class MeetingWorld {
public:
    // `prepare` runs in the new world before the app starts and returns the options of
    // what the app plays (`--tone HZ`, `--audio WAV`, `--level L`).
    MeetingWorld(const std::string& name,
                 const std::function<std::vector<std::string>(const std::filesystem::path&)>& prepare) {
        std::string pattern = (std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        root_ = pattern;
        ::setenv("MACSIM_ROOT", root_.c_str(), 1);  // for us and every child
        try {
            world::init(root_, "14.5", std::filesystem::path(MACSIM_TCC_LIB));
            macsim({"tcc", "status", "granted"});  // capture needs the audio-capture permission
            macsim({"app", "install", "zoom"});
            std::vector<std::string> launch{"app", "launch", "zoom"};
            for (std::string& option : prepare(root_)) launch.push_back(std::move(option));
            std::istringstream launched(macsim(launch));
            launched >> app_pid_ >> app_start_;
            if (!launched || app_pid_ <= 0) throw std::runtime_error("the stand-in Zoom did not start");
        } catch (...) {
            remove();
            throw;
        }
    }
    ~MeetingWorld() { remove(); }
    MeetingWorld(const MeetingWorld&) = delete;
    MeetingWorld& operator=(const MeetingWorld&) = delete;

    const std::filesystem::path& root() const { return root_; }
    pid_t app_pid() const { return app_pid_; }
    std::uint64_t app_start() const { return app_start_; }

private:
    void remove() {
        if (app_pid_ > 0) output_of({MACSIM_BIN, "app", "quit", std::to_string(app_pid_)});
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    std::filesystem::path root_;
    pid_t app_pid_ = 0;
    std::uint64_t app_start_ = 0;
};

}  // namespace bench
