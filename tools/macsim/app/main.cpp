// The stand-in meeting app. macsim copies it into application bundles as their
// executable and as their helpers.
//
//   EXE [--helper] [--ready-fd N] [--tone HZ | --audio FILE.wav | --no-audio] [--level L]
//       [--output running|idle] [--stalls-taps] [--host PID START]
//
// On start it registers itself in the world: the running-application record (the
// main app only) and its audio process object, which every process connected to the
// audio system has, playing or silent (--no-audio: a process that never connects). It
// does not play anything itself: the stand-in's process tap makes the sound from the
// registration (--output: whether its output runs whatever it plays; --stalls-taps: the
// devices over a tap of it never run). It reports "ready PID START" on the ready descriptor, then sleeps,
// reaps its helpers and starts new ones on request (SIGUSR1 plus a request file), until
// SIGTERM or SIGINT, when it ends its helpers, unregisters everything and exits 0. It
// also ends when its world is removed under it, and a helper started with --host ends
// when that app does (as a service the system started for an app goes with it). However
// it ends, even killed, its process object leaves the world's list with it.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/sim/world/world.h"
#include "tools/macsim/app/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using macsim_app::Clock;

constexpr auto kHelperStartLimit = 5s;
constexpr auto kHelperEndLimit = 3s;

struct Options {
    bool helper = false;
    int ready_fd = -1;
    bool audio = true;  // connects to the audio system (has a process object)
    world::AudioSource source;
    world::AudioClient client;
    // The app a detached helper serves; it ends when that app has gone.
    std::optional<std::pair<pid_t, std::uint64_t>> host;
};

double number(const std::string& text, const char* what) {
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || errno != 0) throw std::runtime_error(std::string("bad ") + what + ": " + text);
    return value;
}

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        const bool has_value = i + 1 < argc;
        if (word == "--helper") {
            options.helper = true;
        } else if (word == "--ready-fd" && has_value) {
            options.ready_fd = static_cast<int>(number(argv[++i], "descriptor"));
        } else if (word == "--tone" && has_value) {
            options.source.tone_hz = number(argv[++i], "tone");
        } else if (word == "--audio" && has_value) {
            options.source.wav = argv[++i];
        } else if (word == "--no-audio") {
            options.audio = false;
        } else if (word == "--level" && has_value) {
            options.source.level = number(argv[++i], "level");
        } else if (word == "--output" && has_value) {
            const std::string value = argv[++i];
            if (value != "running" && value != "idle") throw std::runtime_error("bad output: " + value);
            options.client.output_running = value == "running";
        } else if (word == "--stalls-taps") {
            options.client.stalls_taps = true;
        } else if (word == "--host" && i + 2 < argc) {
            const auto pid = static_cast<pid_t>(number(argv[i + 1], "host"));
            const auto start = std::strtoull(argv[i + 2], nullptr, 10);
            options.host = {pid, start};
            i += 2;
        } else {
            throw std::runtime_error("unknown argument " + word);
        }
    }
    if (!options.audio && !options.source.silent()) throw std::runtime_error("--no-audio excludes --tone and --audio");
    return options;
}

// Full precision, so the helper plays exactly what was asked for.
std::string text(double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.17g", value);
    return buffer;
}

std::int64_t steady_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// A world that has been removed is left alone: writing to it would make its
// directory anew.
bool world_present() {
    std::error_code error;
    return fs::exists(world::state_dir(), error);
}

// What this process registered in the world; released when it goes out of scope, on
// every path.
class Registration {
public:
    Registration() = default;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() {
        if (!world_present()) return;
        try {
            if (audio_id_) world::unregister_audio_process(*audio_id_);
        } catch (const std::exception&) {
        }
        try {
            if (app_record_) world::remove_running_app(::getpid());
        } catch (const std::exception&) {
        }
    }

    void add_app_record(const world::RunningApp& app) {
        world::add_running_app(app);
        app_record_ = true;
    }
    void add_audio(const world::AudioSource& source, const world::AudioClient& client) {
        audio_id_ = world::register_audio_process(::getpid(), source, client);
    }

private:
    bool app_record_ = false;
    std::optional<std::uint32_t> audio_id_;
};

// The launch path names the executable inside its bundle:
// X.app/Contents/MacOS/<exe>, with the bundle's Info.plist at X.app/Contents/Info.plist.
std::string bundle_identifier_of(const fs::path& launch_path) {
    const auto identifier =
        world::plist_string(launch_path.parent_path().parent_path() / "Info.plist", "CFBundleIdentifier");
    return identifier ? *identifier : std::string();
}

void register_self(const Options& options, const char* argv0, Registration& registration) {
    const pid_t pid = ::getpid();
    const auto start = macsim_app::start_time(pid);
    if (!start) throw std::runtime_error("cannot read its own process record");
    if (!options.helper) {
        // Launch Services records the path the app was launched by, links and all.
        const fs::path launch_path = fs::absolute(argv0).lexically_normal();
        registration.add_app_record({pid, *start, bundle_identifier_of(launch_path), launch_path.string()});
    }
    if (options.audio) {
        world::AudioSource source = options.source;
        source.epoch_ns = steady_now_ns();
        registration.add_audio(source, options.client);
    }
}

// ---- helpers ------------------------------------------------------------------------

fs::path request_dir() { return world::state_dir() / "helpers" / std::to_string(::getpid()); }

// Starts the helper `executable` and waits until it has registered. Returns its PID
// and start time, or throws with the reason. A helper is a child of the app, or, when
// the request says "detached", a process of its own whose parent is PID 1 (as launchd
// starts a service for an app), which ends when the app does.
std::pair<pid_t, std::uint64_t> start_helper(const world::json& request, std::vector<pid_t>& helpers) {
    const std::string executable = request.at("executable").get<std::string>();
    const bool detached = request.value("detached", false);
    std::vector<std::string> args{executable, "--helper", "--ready-fd", "3"};
    if (request.value("no_audio", false)) {
        args.push_back("--no-audio");
    } else if (request.value("wav", "") != "") {
        args.insert(args.end(), {"--audio", request.at("wav").get<std::string>()});
    } else if (request.value("tone_hz", 0.0) > 0) {
        args.insert(args.end(), {"--tone", text(request.at("tone_hz").get<double>())});
    }
    if (request.contains("level")) args.insert(args.end(), {"--level", text(request["level"].get<double>())});
    if (request.contains("output")) args.insert(args.end(), {"--output", request["output"].get<std::string>()});
    if (request.value("stalls_taps", false)) args.push_back("--stalls-taps");
    if (detached) {
        args.insert(args.end(), {"--host", std::to_string(::getpid()),
                                 std::to_string(macsim_app::start_time(::getpid()).value_or(0))});
    }
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw std::runtime_error("cannot fork");
    }
    if (child == 0) {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // A detached helper is the grandchild: the child in between exits at once, so
        // the helper is handed to PID 1.
        if (detached) {
            ::setsid();
            const pid_t grandchild = ::fork();
            if (grandchild != 0) ::_exit(grandchild > 0 ? 0 : 127);
        }
        macsim_app::keep_only_report_fd(fds[1]);
        ::execv(argv[0], argv.data());
        static const char failed[] = "error cannot execute the helper\n";
        (void)!::write(3, failed, sizeof failed - 1);
        ::_exit(127);
    }
    ::close(fds[1]);
    if (detached) {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    } else {
        helpers.push_back(child);
    }
    macsim_app::LineReader reader(fds[0]);
    const auto line = reader.next(Clock::now() + kHelperStartLimit);
    ::close(fds[0]);

    unsigned long long pid = 0, start = 0;
    if (line && std::sscanf(line->c_str(), "ready %llu %llu", &pid, &start) == 2 &&
        (detached || static_cast<pid_t>(pid) == child))
        return {static_cast<pid_t>(pid), static_cast<std::uint64_t>(start)};

    if (!detached) {
        ::kill(child, SIGKILL);
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        std::erase(helpers, child);
    }
    if (line && line->rfind("error ", 0) == 0) throw std::runtime_error(line->substr(6));
    throw std::runtime_error("the helper did not start");
}

// Serves every pending request file: NAME.request is answered by NAME.response.
void serve_requests(std::vector<pid_t>& helpers) {
    std::error_code error;
    std::vector<fs::path> requests;
    for (const auto& entry : fs::directory_iterator(request_dir(), error))
        if (entry.path().extension() == ".request") requests.push_back(entry.path());
    for (const auto& path : requests) {
        world::json answer;
        try {
            const world::json request = world::read_json(path);
            fs::remove(path, error);
            const auto [pid, start] = start_helper(request, helpers);
            answer = {{"pid", pid}, {"start", start}};
        } catch (const std::exception& failure) {
            fs::remove(path, error);
            answer = {{"error", failure.what()}};
        }
        fs::path response = path;
        response.replace_extension(".response");
        try {
            world::write_json(response, answer);
        } catch (const std::exception&) {
        }
    }
}

// Reaps helpers that ended. A helper killed before it could unregister needs nothing
// more: its process object left the list when it ended.
void reap(std::vector<pid_t>& helpers) {
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(-1, &status, WNOHANG);
        if (done <= 0) return;
        std::erase(helpers, done);
    }
}

void end_helpers(std::vector<pid_t>& helpers) {
    for (pid_t helper : helpers) ::kill(helper, SIGTERM);
    const auto deadline = Clock::now() + kHelperEndLimit;
    while (!helpers.empty() && Clock::now() < deadline) {
        reap(helpers);
        if (!helpers.empty()) ::usleep(5000);
    }
    for (pid_t helper : helpers) {
        ::kill(helper, SIGKILL);
        int status = 0;
        while (::waitpid(helper, &status, 0) < 0 && errno == EINTR) {
        }
    }
    helpers.clear();
}

int run(const Options& options, const char* argv0) {
    Registration registration;
    try {
        register_self(options, argv0, registration);
    } catch (const std::exception& failure) {
        if (options.ready_fd >= 0) macsim_app::report(options.ready_fd, std::string("error ") + failure.what());
        return 1;
    }
    if (options.ready_fd >= 0) {
        macsim_app::report(options.ready_fd, "ready " + std::to_string(::getpid()) + " " +
                                                 std::to_string(*macsim_app::start_time(::getpid())));
        ::close(options.ready_fd);
    }

    sigset_t waited;
    sigemptyset(&waited);
    for (int signal_number : {SIGTERM, SIGINT, SIGUSR1, SIGCHLD}) sigaddset(&waited, signal_number);
    std::vector<pid_t> helpers;
    for (;;) {
        // A periodic wake-up as well, so a request whose signal was merged with an
        // earlier one is still served.
        timespec period{0, 250'000'000};
        const int received = ::sigtimedwait(&waited, nullptr, &period);
        if (received == SIGTERM || received == SIGINT) break;
        // An app whose world was removed under it ends, rather than outlive every test;
        // so does a detached helper whose app has gone.
        if (received < 0 && !world_present()) break;
        if (received < 0 && options.host && !macsim_app::alive(options.host->first, options.host->second)) break;
        if (received == SIGCHLD || received < 0) reap(helpers);
        if (received == SIGUSR1 || received < 0) serve_requests(helpers);
    }
    end_helpers(helpers);
    std::error_code ignored;
    if (world_present()) fs::remove_all(request_dir(), ignored);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Signals are taken synchronously with sigtimedwait: blocked from the start (so one
    // that arrives while registering waits its turn) and at their default disposition,
    // whatever the starting program left behind.
    sigset_t waited;
    sigemptyset(&waited);
    for (int signal_number : {SIGTERM, SIGINT, SIGUSR1, SIGCHLD}) {
        sigaddset(&waited, signal_number);
        ::signal(signal_number, SIG_DFL);
    }
    ::sigprocmask(SIG_BLOCK, &waited, nullptr);

    Options options;
    try {
        (void)world::named_root();  // it registers itself: never in the host's own /
        options = parse(argc, argv);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "macsim-app: %s\n", failure.what());
        return 2;
    }
    return run(options, argv[0]);
}
