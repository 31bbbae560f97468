#include "tests/support/temp_world.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>
#include <sstream>

namespace test_support {

TempWorld::TempWorld(const std::string& os_version, bool with_privacy_framework) {
    std::string pattern = (std::filesystem::temp_directory_path() / "macsim-world-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    root_ = pattern;
    if (const char* old = std::getenv("MACSIM_ROOT")) {
        had_root_ = true;
        saved_root_ = old;
    }
    ::setenv("MACSIM_ROOT", root_.c_str(), 1);
    std::optional<world::fs::path> tcc;
    if (with_privacy_framework) tcc = MACSIM_TCC_LIB;
    world::init(root_, os_version, tcc);
}

TempWorld::~TempWorld() {
    for (auto it = launched_.rbegin(); it != launched_.rend(); ++it) {
        if (::kill(*it, 0) == 0) macsim_result({"app", "quit", std::to_string(*it)});
    }
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
    if (had_root_)
        ::setenv("MACSIM_ROOT", saved_root_.c_str(), 1);
    else
        ::unsetenv("MACSIM_ROOT");
}

void TempWorld::grant_capture() { macsim({"tcc", "status", "granted"}); }

std::uint32_t TempWorld::add_default_output() {
    const std::uint32_t id = world::add_device("MacBook Pro Speakers", "Speakers_UID", {}, {2});
    world::Lock lock;
    world::DeviceTable table = world::devices();
    table.default_output = id;
    world::save_devices(table);
    return id;
}

RunResult TempWorld::macsim_result(const std::vector<std::string>& args) {
    std::vector<std::string> argv{macsim_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, env());
}

std::string TempWorld::macsim(const std::vector<std::string>& args) {
    RunResult result = macsim_result(args);
    std::string line;
    for (const auto& arg : args) line += " " + arg;
    EXPECT_EQ(result.status, 0) << "macsim" << line << ": " << result.err;
    return result.out;
}

void TempWorld::install(const std::string& app) { macsim({"app", "install", app}); }

Launched parse_launched(const std::string& line) {
    std::istringstream in(line);
    Launched launched;
    in >> launched.pid >> launched.start;
    if (!in || launched.pid <= 0) throw std::runtime_error("unexpected launch output: " + line);
    return launched;
}

Launched TempWorld::launch(const std::string& app, const std::vector<std::string>& options) {
    std::vector<std::string> args{"app", "launch", app};
    args.insert(args.end(), options.begin(), options.end());
    Launched launched = parse_launched(macsim(args));
    launched_.push_back(launched.pid);
    return launched;
}

Launched TempWorld::helper(pid_t app, const std::vector<std::string>& options) {
    std::vector<std::string> args{"app", "helper", std::to_string(app)};
    args.insert(args.end(), options.begin(), options.end());
    Launched launched = parse_launched(macsim(args));
    launched_.push_back(launched.pid);
    return launched;
}

void TempWorld::quit(pid_t pid) { macsim({"app", "quit", std::to_string(pid)}); }

RunResult TempWorld::tool(const std::vector<std::string>& args, const std::string& input,
                          std::chrono::milliseconds timeout) {
    std::vector<std::string> argv{tool_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, env(), input, timeout);
}

std::unique_ptr<Child> TempWorld::start_tool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{tool_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Child>(argv, env());
}

std::string parent_pid_text() { return std::to_string(::getpid()); }

}  // namespace test_support
