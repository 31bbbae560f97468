// macsim app ...: installs, launches and quits stand-in meeting apps and their helpers.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/api/Foundation.h"
#include "platform/sim/world/world.h"
#include "tools/macsim/app/process.h"
#include "tools/macsim/commands.h"

namespace macsim {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using macsim_app::Clock;

// How long an app (or helper) may take to register itself, and to end.
constexpr auto kStartLimit = 10s;
constexpr auto kQuitLimit = 5s;
constexpr auto kKillLimit = 2s;

struct Identity {
    pid_t pid = 0;
    std::uint64_t start = 0;
};

const world::AppKind& app_kind(const std::string& key) {
    if (const auto* kind = world::find_app_kind(key)) return *kind;
    std::string names;
    for (const auto& kind : world::app_kinds()) names += (names.empty() ? "" : ", ") + kind.key;
    throw UsageError("unknown app " + key + " (one of " + names + ")");
}

pid_t parse_pid(const std::string& text) {
    const long value = parse_long(text, "PID");
    if (value <= 0 || value > 0x7fffffff) throw UsageError("not a PID: " + text);
    return static_cast<pid_t>(value);
}

// What a launched app or helper plays; silent by default, and with `no_audio` a
// process that never connects to the audio system (it has no process object).
struct Sound {
    std::optional<double> tone;
    std::optional<std::string> wav;
    std::optional<double> level;
    bool no_audio = false;
    std::optional<std::string> output;  // running or idle; none: running exactly while it plays
    bool stalls_taps = false;
};

// Consumes the sound option at args[i], if it is one.
bool sound_option(const Args& args, std::size_t& i, Sound& sound) {
    const std::string& word = args[i];
    if (word == "--no-audio") {
        sound.no_audio = true;
    } else if (word == "--stalls-taps") {
        sound.stalls_taps = true;
    } else if (word == "--output") {
        if (i + 1 >= args.size() || (args[i + 1] != "running" && args[i + 1] != "idle"))
            throw UsageError("--output needs running or idle");
        sound.output = args[++i];
    } else {
        if (word != "--tone" && word != "--audio" && word != "--level") return false;
        if (i + 1 >= args.size()) throw UsageError(word + " needs a value");
        const std::string& value = args[++i];
        if (word == "--tone") {
            const double hz = parse_double(value, "--tone");
            if (!std::isfinite(hz) || hz <= 0) throw UsageError("--tone needs a positive frequency");
            sound.tone = hz;
        } else if (word == "--audio") {
            if (!fs::is_regular_file(value)) throw UsageError("no WAV file at " + value);
            sound.wav = fs::absolute(value).lexically_normal().string();
        } else {
            const double level = parse_double(value, "--level");
            if (!std::isfinite(level) || level < 0) throw UsageError("--level needs a level of 0 or more");
            sound.level = level;
        }
    }
    if (sound.tone && sound.wav) throw UsageError("--tone and --audio exclude each other");
    if (sound.no_audio && (sound.tone || sound.wav || sound.level || sound.output || sound.stalls_taps))
        throw UsageError("--no-audio excludes --tone, --audio, --level, --output and --stalls-taps");
    return true;
}

std::string text(double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.17g", value);
    return buffer;
}

std::vector<std::string> sound_arguments(const Sound& sound) {
    std::vector<std::string> args;
    if (sound.tone) args.insert(args.end(), {"--tone", text(*sound.tone)});
    if (sound.wav) args.insert(args.end(), {"--audio", *sound.wav});
    if (sound.level) args.insert(args.end(), {"--level", text(*sound.level)});
    if (sound.no_audio) args.push_back("--no-audio");
    if (sound.output) args.insert(args.end(), {"--output", *sound.output});
    if (sound.stalls_taps) args.push_back("--stalls-taps");
    return args;
}

// Removes the running-application record a process that has ended left in the world.
// (Its process object needs nothing: it left the list when the process ended.)
void forget(pid_t pid, std::optional<std::uint64_t> start) {
    for (const auto& app : world::running_apps()) {
        if (app.pid == pid && (!start || app.start_time == *start)) {
            world::remove_running_app(pid);
            break;
        }
    }
}

std::optional<world::RunningApp> running_app(pid_t pid) {
    for (const auto& app : world::running_apps())
        if (app.pid == pid && macsim_app::alive(app.pid, app.start_time)) return app;
    return std::nullopt;
}

// Live children of `pid`, read from /proc.
std::vector<Identity> children_of(pid_t pid) {
    std::vector<Identity> children;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        const pid_t child = static_cast<pid_t>(std::stol(name));
        if (macsim_app::parent_of(child) != pid) continue;
        if (auto start = macsim_app::start_time(child)) children.push_back({child, *start});
    }
    return children;
}

// True when `pid` runs one of this world's helper executables (a detached helper, whose
// parent is PID 1).
bool is_helper_binary(pid_t pid) {
    const std::string path = macsim_app::kernel_path(pid);
    if (path.empty()) return false;
    std::error_code error;
    if (fs::weakly_canonical(world::outside_helper(), error).string() == path) return true;
    for (const auto& kind : world::app_kinds())
        if (fs::weakly_canonical(world::bundle_helper(kind), error).string() == path) return true;
    return false;
}

bool wait_until_gone(const Identity& process, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    while (macsim_app::alive(process.pid, process.start)) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Starts `executable` detached from macsim (its own session, stdio on /dev/null, its
// parent not macsim) and waits until it reports that it has registered itself.
Identity launch_detached(const fs::path& executable, const std::vector<std::string>& options) {
    std::vector<std::string> args{executable.string()};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"--ready-fd", "3"});
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // The app may change its directory; it must still find the world.
    if (const char* root = std::getenv("MACSIM_ROOT"); root != nullptr && *root != '\0')
        ::setenv("MACSIM_ROOT", fs::absolute(root).c_str(), 1);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
    const pid_t first = ::fork();
    if (first < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw std::runtime_error("cannot fork");
    }
    if (first == 0) {
        ::setsid();
        const pid_t second = ::fork();
        if (second == 0) {
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            macsim_app::keep_only_report_fd(fds[1]);
            const int null = ::open("/dev/null", O_RDWR);
            if (null >= 0) {
                ::dup2(null, 0);
                ::dup2(null, 1);
                ::dup2(null, 2);
                if (null > 3) ::close(null);
            }
            (void)!::chdir("/");
            ::execv(argv[0], argv.data());
            static const char failed[] = "error cannot execute the app\n";
            (void)!::write(3, failed, sizeof failed - 1);
            ::_exit(127);
        }
        if (second > 0) {
            char line[32];
            const int length = std::snprintf(line, sizeof line, "spawned %d\n", static_cast<int>(second));
            (void)!::write(fds[1], line, static_cast<std::size_t>(length));
        }
        ::_exit(second > 0 ? 0 : 1);
    }
    ::close(fds[1]);
    int status = 0;
    while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }

    macsim_app::LineReader reader(fds[0]);
    const auto deadline = Clock::now() + kStartLimit;
    pid_t spawned = 0;
    std::string failure = "the app did not start";
    std::optional<Identity> ready;
    while (auto line = reader.next(deadline)) {
        int pid = 0;
        unsigned long long start = 0;
        if (std::sscanf(line->c_str(), "spawned %d", &pid) == 1) {
            spawned = pid;
        } else if (std::sscanf(line->c_str(), "ready %d %llu", &pid, &start) == 2) {
            ready = Identity{pid, start};
            break;
        } else if (line->rfind("error ", 0) == 0) {
            failure = "the app did not start: " + line->substr(6);
            break;
        }
    }
    ::close(fds[0]);
    if (ready && (spawned == 0 || ready->pid == spawned)) {
        // The start time as the tool computes it, read here rather than trusted.
        if (auto start = macsim_app::start_time(ready->pid); start && *start == ready->start) return *ready;
        failure = "the app ended while starting";
    }
    if (spawned > 0) {
        ::kill(spawned, SIGKILL);
        forget(spawned, std::nullopt);
    }
    throw std::runtime_error(failure);
}

void print(const Identity& process) { std::cout << process.pid << " " << process.start << "\n"; }

// ---- commands ---------------------------------------------------------------------------

int install(const Args& args) {
    if (args.size() != 1) throw UsageError("app install takes one APP");
    const world::AppKind& kind = app_kind(args[0]);
    const std::string binary = app_binary();
    if (!fs::is_regular_file(binary)) throw std::runtime_error("no stand-in app at " + binary);
    world::install_app(kind, binary);
    return 0;
}

int launch(const Args& args) {
    if (args.empty()) throw UsageError("app launch needs an APP");
    const world::AppKind& kind = app_kind(args[0]);
    Sound sound;
    std::optional<fs::path> via;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (sound_option(args, i, sound)) continue;
        if (args[i] == "--via" && i + 1 < args.size())
            via = fs::absolute(args[++i]).lexically_normal();
        else
            throw UsageError("unknown option " + args[i]);
    }
    if (!fs::is_regular_file(world::bundle_executable(kind)) ||
        !world::plist_string(world::bundle_path(kind) / "Contents/Info.plist", "CFBundleIdentifier"))
        throw std::runtime_error(kind.key + " is not installed");

    // Launched directly, an app's recorded path is its real path, as the kernel reports
    // it; launched through a link, the recorded path keeps the link.
    fs::path executable = fs::weakly_canonical(world::bundle_executable(kind));
    if (via) {
        if (fs::is_symlink(*via))
            fs::remove(*via);
        else if (fs::exists(*via))
            throw std::runtime_error(via->string() + " exists and is not a symbolic link");
        fs::create_directories(via->parent_path());
        fs::create_directory_symlink(fs::weakly_canonical(world::bundle_path(kind)), *via);
        executable = *via / "Contents/MacOS" / kind.executable;
    }
    print(launch_detached(executable, sound_arguments(sound)));
    return 0;
}

int helper(const Args& args) {
    if (args.empty()) throw UsageError("app helper needs a PID");
    const pid_t pid = parse_pid(args[0]);
    Sound sound;
    bool outside = false;
    bool detached = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (sound_option(args, i, sound)) continue;
        if (args[i] == "--outside")
            outside = true;
        else if (args[i] == "--detached")
            detached = true;
        else
            throw UsageError("unknown option " + args[i]);
    }
    const auto app = running_app(pid);
    if (!app) throw std::runtime_error(args[0] + " is not a running app");

    fs::path executable;
    if (outside) {
        executable = world::outside_helper();
    } else {
        const std::string path = macsim_app::kernel_path(pid);
        for (const auto& kind : world::app_kinds()) {
            std::error_code error;
            if (!path.empty() && fs::weakly_canonical(world::bundle_executable(kind), error).string() == path)
                executable = world::bundle_helper(kind);
        }
        if (executable.empty()) throw std::runtime_error(args[0] + " is not an installed app's process");
    }
    if (!fs::is_regular_file(executable)) throw std::runtime_error("no helper at " + executable.string());

    world::json request = {{"executable", fs::absolute(executable).string()}};
    if (sound.tone) request["tone_hz"] = *sound.tone;
    if (sound.wav) request["wav"] = *sound.wav;
    if (sound.level) request["level"] = *sound.level;
    if (sound.no_audio) request["no_audio"] = true;
    if (sound.output) request["output"] = *sound.output;
    if (sound.stalls_taps) request["stalls_taps"] = true;
    if (detached) request["detached"] = true;
    const fs::path dir = world::state_dir() / "helpers" / std::to_string(pid);
    const std::string name = mac::UUID::create().UUIDString();
    const fs::path request_file = dir / (name + ".request");
    const fs::path response_file = dir / (name + ".response");
    world::write_json(request_file, request);
    ::kill(pid, SIGUSR1);

    const auto deadline = Clock::now() + kStartLimit;
    std::error_code ignored;
    while (!fs::exists(response_file)) {
        if (Clock::now() >= deadline || !macsim_app::alive(app->pid, app->start_time)) {
            fs::remove(request_file, ignored);
            throw std::runtime_error("the app did not start a helper");
        }
        std::this_thread::sleep_for(5ms);
    }
    const world::json response = world::read_json(response_file);
    fs::remove(response_file, ignored);
    if (response.contains("error"))
        throw std::runtime_error("the helper did not start: " + response["error"].get<std::string>());
    const Identity started{response.at("pid").get<pid_t>(), response.at("start").get<std::uint64_t>()};
    if (!macsim_app::alive(started.pid, started.start)) throw std::runtime_error("the helper ended while starting");
    print(started);
    return 0;
}

int quit(const Args& args) {
    if (args.size() != 1) throw UsageError("app quit takes one PID");
    const pid_t pid = parse_pid(args[0]);
    const auto start = macsim_app::start_time(pid);
    if (!start) {
        forget(pid, std::nullopt);  // already gone: only what it left registered remains
        return 0;
    }
    const Identity process{pid, *start};
    // Only a stand-in app of this world, or a helper of one, is ended: never whatever
    // process has come to hold a PID that once was an app's.
    const bool is_app = running_app(pid).has_value();
    const auto parent = macsim_app::parent_of(pid);
    if (!is_app && !(parent && running_app(*parent)) && !is_helper_binary(pid))
        throw std::runtime_error(args[0] + " is neither a running app nor a helper of one");

    const std::vector<Identity> children = is_app ? children_of(pid) : std::vector<Identity>{};
    ::kill(pid, SIGTERM);
    if (!wait_until_gone(process, kQuitLimit)) {
        for (const auto& child : children)
            if (macsim_app::alive(child.pid, child.start)) ::kill(child.pid, SIGKILL);
        ::kill(pid, SIGKILL);
        wait_until_gone(process, kKillLimit);
        for (const auto& child : children) forget(child.pid, std::nullopt);
    }
    forget(pid, process.start);
    return 0;
}

int output(const Args& args) {
    if (args.size() != 2 || (args[1] != "running" && args[1] != "idle"))
        throw UsageError("app output takes PID and running or idle");
    const pid_t pid = parse_pid(args[0]);
    if (!world::set_output_running(pid, args[1] == "running"))
        throw std::runtime_error(args[0] + " has no process object");
    return 0;
}

int list(const Args& args) {
    if (!args.empty()) throw UsageError("app list takes no arguments");
    for (const auto& app : world::running_apps()) {
        if (!macsim_app::alive(app.pid, app.start_time)) continue;
        std::cout << app.pid << " " << app.start_time << " "
                  << (app.bundle_identifier.empty() ? "-" : app.bundle_identifier) << " " << app.executable_path
                  << "\n";
    }
    return 0;
}

int app(const Args& args) {
    if (args.empty()) throw UsageError("app needs a subcommand");
    const std::string& word = args[0];
    const Args rest(args.begin() + 1, args.end());
    if (word == "install") return install(rest);
    if (word == "launch") return launch(rest);
    if (word == "helper") return helper(rest);
    if (word == "quit") return quit(rest);
    if (word == "output") return output(rest);
    if (word == "list") return list(rest);
    throw UsageError("unknown subcommand app " + word);
}

const bool registered = register_command(
    {"app",
     {
         "app install APP                    installs APP: tencent, wemeet, zoom, teams or teams-classic",
         "app launch APP [--tone HZ | --audio FILE.wav] [--level L] [--no-audio] [--output running|idle] "
         "[--stalls-taps] [--via LINK]  starts APP "
         "(through a link LINK to its bundle); prints PID START once it has registered. Every app and helper is "
         "an audio client with a process object from launch, silent unless it plays a tone or a file; "
         "--no-audio: one that never connects to audio (no process object). Its output runs while it plays "
         "(a silent file too) and not otherwise, unless --output says; --stalls-taps: aggregate devices over a "
         "tap of it never run. An object leaves the list when its process ends, however it ends",
         "app helper PID [--tone HZ | --audio FILE.wav] [--level L] [--no-audio] [--output running|idle] "
         "[--stalls-taps] [--outside] [--detached]  makes app PID start a helper inside (or outside) its bundle; "
         "--detached: one whose parent is PID 1 (a service launchd starts for the app), which ends with the "
         "app; prints PID START",
         "app output PID running|idle        starts or stops the output of PID's process object, whatever it "
         "plays",
         "app quit PID                       ends an app (and its helpers) or a helper",
         "app list                           prints the running apps: PID START BUNDLE-ID PATH",
     },
     app});

}  // namespace

}  // namespace macsim
