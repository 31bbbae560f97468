// What the benchmark executables share: the table rows they print for scripts/bench.sh,
// a collector of Google Benchmark medians, child processes on pipes, and the CPU time
// and peak memory of a running process as /proc reports them.
#pragma once

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace bench {

using Clock = std::chrono::steady_clock;

// ---- the table ----------------------------------------------------------------------------

inline std::string fixed(double value, int decimals) {
    if (!std::isfinite(value)) return "n/a";
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// meeting-audio's figure divided by its peer's, the one way every row compares.
inline std::string ratio(double ours, double peer) {
    if (!std::isfinite(ours) || !std::isfinite(peer) || peer == 0) return "n/a";
    const double r = ours / peer;
    return fixed(r, r >= 100 ? 0 : r >= 10 ? 1 : 2);
}

// One Markdown row: the figure, meeting-audio's value, the peer, the peer's value and
// the ratio. Flushed at once so rows of several executables keep their order.
inline void row(const std::string& figure, const std::string& ours, const std::string& peer,
                const std::string& peer_value, const std::string& ratio_text) {
    std::printf("| %s | %s | %s | %s | %s |\n", figure.c_str(), ours.c_str(), peer.c_str(), peer_value.c_str(),
                ratio_text.c_str());
    std::fflush(stdout);
}

// ---- Google Benchmark ------------------------------------------------------------------------

// Keeps the median of every benchmark run with repetitions, by function name; prints
// nothing, so that the executables' stdout holds only table rows.
class Medians : public benchmark::BenchmarkReporter {
public:
    bool ReportContext(const Context&) override { return true; }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) {
                std::fprintf(stderr, "%s: %s\n", run.benchmark_name().c_str(), run.error_message.c_str());
                continue;
            }
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                medians_[run.run_name.function_name] = run;
        }
    }

    // Per-iteration times of the median, in the benchmark's time unit; NaN when absent.
    double real_time(const std::string& name) const {
        const auto it = medians_.find(name);
        return it == medians_.end() ? NAN : it->second.GetAdjustedRealTime();
    }
    double cpu_time(const std::string& name) const {
        const auto it = medians_.find(name);
        return it == medians_.end() ? NAN : it->second.GetAdjustedCPUTime();
    }

private:
    std::map<std::string, Run> medians_;
};

// ---- child processes ---------------------------------------------------------------------------

struct Spawned {
    pid_t pid = -1;
    int in = -1;   // our end of its stdin, when piped
    int out = -1;  // our end of its stdout, when piped
    int err = -1;  // our end of its stderr, when piped
};

// How a child's stream is set up.
enum class Stream { inherit, pipe, null };

// Starts argv[0] (searched on PATH) with the given streams; `out_file`, when given,
// receives its stdout instead. Our ends of the pipes are close-on-exec.
inline Spawned spawn(const std::vector<std::string>& argv, Stream in, Stream out, Stream err,
                     const std::string& out_file = "") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    Spawned child;
    int ends[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
    const Stream modes[3] = {in, out, err};
    for (int fd = 0; fd < 3; ++fd) {
        if (fd == 1 && !out_file.empty()) {
            posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        } else if (modes[fd] == Stream::pipe) {
            if (::pipe2(ends[fd], O_CLOEXEC) != 0) throw std::runtime_error("pipe");
            posix_spawn_file_actions_adddup2(&actions, fd == 0 ? ends[fd][0] : ends[fd][1], fd);
        } else if (modes[fd] == Stream::null) {
            posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
        }
    }
    // The child starts with default signal handling and nothing blocked, whatever we ignore.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> args = argv;
    std::vector<char*> pointers;
    for (std::string& arg : args) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    const int failed = ::posix_spawnp(&child.pid, pointers[0], &actions, &attributes, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    for (int fd = 0; fd < 3; ++fd) {
        if (ends[fd][0] < 0) continue;
        ::close(fd == 0 ? ends[fd][0] : ends[fd][1]);
        if (failed != 0) ::close(fd == 0 ? ends[fd][1] : ends[fd][0]);
    }
    if (failed != 0) throw std::runtime_error("cannot start " + argv[0]);
    child.in = ends[0][1];
    child.out = ends[1][0];
    child.err = ends[2][0];
    return child;
}

// The exit status (128 + signal after a death by signal), with the child's resource
// use; the child is killed when it has not ended within `limit`.
inline int wait_exit(pid_t pid, std::chrono::milliseconds limit, rusage* usage = nullptr) {
    const auto deadline = Clock::now() + limit;
    rusage ignored;
    for (;;) {
        int status = 0;
        const pid_t done = ::wait4(pid, &status, WNOHANG, usage != nullptr ? usage : &ignored);
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (done < 0) return -1;
        if (Clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::wait4(pid, &status, 0, usage != nullptr ? usage : &ignored);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Runs argv to its end (within `limit`) with stdout captured and stderr inherited.
inline std::optional<std::string> output_of(const std::vector<std::string>& argv,
                                            std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    Spawned child = spawn(argv, Stream::null, Stream::pipe, Stream::inherit);
    std::string out;
    char chunk[4096];
    ssize_t got;
    while ((got = ::read(child.out, chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<std::size_t>(got));
    ::close(child.out);
    if (wait_exit(child.pid, limit) != 0) return std::nullopt;
    return out;
}

// ---- /proc -------------------------------------------------------------------------------------

// utime + stime of a process so far, in seconds, from /proc/PID/stat (in clock ticks,
// so the resolution is one tick: 10 ms on Linux); of one thread with `task`. NaN when
// unreadable.
inline double cpu_seconds(pid_t pid, pid_t task = 0) {
    const std::string path =
        "/proc/" + std::to_string(pid) + (task != 0 ? "/task/" + std::to_string(task) : std::string()) + "/stat";
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold spaces; the fields after it are plain numbers.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return NAN;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14) utime = std::stod(field);
        if (index == 15) {
            stime = std::stod(field);
            return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
        }
    }
    return NAN;
}

// One clock tick in seconds: the resolution of cpu_seconds.
inline double tick_seconds() { return 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK)); }

// The peak resident set size (VmHWM) of a running process, in MiB; NaN when unreadable.
inline double peak_rss_mib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return NAN;
}

// A process's CPU time over an interval, and its share of one core.
struct CpuSpan {
    pid_t pid = 0;
    double cpu_start = NAN;
    Clock::time_point wall_start;
    double cpu = NAN;   // seconds
    double wall = NAN;  // seconds

    void begin(pid_t process) {
        pid = process;
        cpu_start = cpu_seconds(pid);
        wall_start = Clock::now();
    }
    void end() {
        cpu = cpu_seconds(pid) - cpu_start;
        wall = std::chrono::duration<double>(Clock::now() - wall_start).count();
    }
    double percent() const { return 100.0 * cpu / wall; }
    // At least one tick, so a process too light to be charged one still gets a bound.
    double percent_at_least_a_tick() const { return 100.0 * std::max(cpu, tick_seconds()) / wall; }
};

// CPU time of every live thread of a process, from each thread's schedstat (kept in
// nanoseconds, where stat counts 10 ms ticks), with the thread's name.
struct ThreadTime {
    std::string name;
    double cpu = 0;  // seconds
};
inline std::map<pid_t, ThreadTime> thread_times(pid_t pid) {
    std::map<pid_t, ThreadTime> times;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (dir == nullptr) return times;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const std::string task = tasks + "/" + entry->d_name;
        std::ifstream schedstat(task + "/schedstat");
        std::ifstream comm(task + "/comm");
        double ns = 0;
        ThreadTime time;
        if (!(schedstat >> ns) || !std::getline(comm, time.name)) continue;  // ended meanwhile
        time.cpu = ns / 1e9;
        times[static_cast<pid_t>(std::stol(entry->d_name))] = time;
    }
    ::closedir(dir);
    return times;
}

// How often a thread has gone to sleep of its own accord so far (voluntary_ctxt_switches
// of /proc/PID/task/TID/status): each is a wait that ended in a wake-up. NaN when
// unreadable.
inline double voluntary_switches(pid_t pid, pid_t task) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(task) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stod(line.substr(24));
    }
    return NAN;
}

// A process's CPU time over a span, split between its main thread, the simulated Mac's
// threads (named "sim.…") and any others, and its main thread's wake-ups. A thread that
// ends inside the span is not counted; one that starts inside it counts from zero.
struct ThreadSpan {
    pid_t pid = 0;
    std::map<pid_t, ThreadTime> start;
    double main = 0, stand_in = 0, other = 0;  // seconds
    std::map<std::string, double> by_name;
    double main_wakeups = 0;  // over the span
    Clock::time_point wall_start;
    double wall = NAN;  // seconds

    double total() const { return main + stand_in + other; }
    double main_wakeups_per_second() const { return main_wakeups / wall; }
    void begin(pid_t process) {
        pid = process;
        start = thread_times(pid);
        main_wakeups = -voluntary_switches(pid, pid);
        wall_start = Clock::now();
    }
    void end() {
        main_wakeups += voluntary_switches(pid, pid);
        wall = std::chrono::duration<double>(Clock::now() - wall_start).count();
        for (const auto& [tid, time] : thread_times(pid)) {
            const auto before = start.find(tid);
            const double cpu = time.cpu - (before != start.end() ? before->second.cpu : 0);
            by_name[time.name] += cpu;
            if (tid == pid)
                main += cpu;
            else if (time.name.rfind("sim.", 0) == 0)
                stand_in += cpu;
            else
                other += cpu;
        }
    }
};

// A thread of ours that does nothing but sleep 5 ms at a time, run beside a measured
// process: what the kernel charges for waking that often on this machine, the floor
// under any loop that waits in 5 ms sleeps. Its CPU time is the thread's own clock.
class SleepLoop {
public:
    SleepLoop() : thread_([this] { run(); }) {}
    ~SleepLoop() { stop(); }
    SleepLoop(const SleepLoop&) = delete;
    SleepLoop& operator=(const SleepLoop&) = delete;

    // Stops the loop; percent() is then its share of one core over its life.
    void stop() {
        if (!thread_.joinable()) return;
        stop_.store(true);
        thread_.join();
    }
    double percent() const { return 100.0 * cpu_ / wall_; }

private:
    void run() {
        const auto thread_cpu = [] {
            timespec now{};
            ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
            return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
        };
        const double cpu_start = thread_cpu();
        const Clock::time_point wall_start = Clock::now();
        while (!stop_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        cpu_ = thread_cpu() - cpu_start;
        wall_ = std::chrono::duration<double>(Clock::now() - wall_start).count();
    }

    std::atomic<bool> stop_{false};
    double cpu_ = 0, wall_ = 1;
    std::thread thread_;
};

}  // namespace bench
