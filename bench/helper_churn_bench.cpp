// A meeting whose helper processes come and go during a call, captured for minutes.
//
// The stand-in Zoom plays a 2 Hz tone from a known epoch; a silent helper inside its
// bundle is started, then quit, then another started, one change every 3 to 5 s (drawn
// at random from a fixed seed). `capture` runs as the parent app runs it; when it gives
// up, it is started again after a delay, as the Node.js client's supervisor does
// (changedDelayMs, 2 s). At the end the run is reported: the rebuilds, when and how
// often the tool gave up, and how much audio each rebuild and each restart lost.
//
// Loss is read from the tone. A pass of the capture delivers samples without a gap, the
// n-th at its start + n / 16000 s, so a least-squares fit of the tone's phase over the
// pass gives the time of its first sample modulo the tone's 500 ms period, to a small
// fraction of a sample. The gap between two passes is the next pass's start less the
// end of the last one's samples; the 500 ms ambiguity is resolved by a coarse estimate
// from the times the ready and rebuilt lines arrived. Where the stream splits into
// passes comes from the event lines: on each line everything the tool wrote to stdout
// before it is read first. A few samples of the next pass read with the last one would
// move both ends of the gap alike and leave it unchanged.
//
// This is a measurement, not a benchmark of speed, and not part of scripts/bench.sh:
//
//   build/bin/bench_helper_churn [--seconds 300] [--every 3 5] [--restart-delay 2] [--seed 1]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/meeting_world.h"
#include "bench/support.h"
#include "platform/sim/world/world.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bench::Clock;

constexpr double kToneHz = 2;
constexpr double kLevel = 0.5;
constexpr double kRate = 16000;
constexpr double kPeriod = 1 / kToneHz;
// Passes shorter than this are counted but not fitted.
constexpr std::size_t kShortestFitted = 4000;

struct Options {
    double seconds = 300;
    double every_min = 3;
    double every_max = 5;
    double restart_delay = 2;
    unsigned seed = 1;
};

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        const auto value = [&](int ahead) {
            if (i + ahead >= argc) throw std::runtime_error(word + " needs a value");
            return std::stod(argv[i + ahead]);
        };
        if (word == "--seconds") {
            options.seconds = value(1);
            i += 1;
        } else if (word == "--every") {
            options.every_min = value(1);
            options.every_max = value(2);
            i += 2;
        } else if (word == "--restart-delay") {
            options.restart_delay = value(1);
            i += 1;
        } else if (word == "--seed") {
            options.seed = static_cast<unsigned>(value(1));
            i += 1;
        } else {
            throw std::runtime_error("unknown argument " + word);
        }
    }
    if (!(options.every_min > 0) || options.every_max < options.every_min)
        throw std::runtime_error("--every needs 0 < MIN <= MAX");
    return options;
}

double seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

using bench::macsim;

// A world with the stand-in Zoom playing the tone.
bench::MeetingWorld meeting_world() {
    return bench::MeetingWorld("meeting-audio-churn", [](const fs::path&) {
        return std::vector<std::string>{"--tone", bench::fixed(kToneHz, 3), "--level", bench::fixed(kLevel, 3)};
    });
}

// ---- the helpers' comings and goings ----------------------------------------------------------

struct Churn {
    std::mutex mutex;
    std::vector<Clock::time_point> starts;
    std::vector<Clock::time_point> quits;
    std::vector<std::string> failures;
};

// One change every MIN to MAX seconds until `stop`: a silent helper inside the bundle
// starts, then quits; then the next.
void churn(const bench::MeetingWorld& world, const Options& options, const std::atomic<bool>& stop, Churn& record) {
    std::mt19937 random(options.seed);
    std::uniform_real_distribution<double> every(options.every_min, options.every_max);
    std::optional<pid_t> helper;
    while (!stop.load()) {
        const auto at =
            Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(every(random)));
        while (Clock::now() < at && !stop.load()) std::this_thread::sleep_for(20ms);
        if (stop.load()) break;
        try {
            if (!helper) {
                std::istringstream started(macsim({"app", "helper", std::to_string(world.app_pid())}));
                pid_t pid = 0;
                started >> pid;
                helper = pid;
                std::lock_guard<std::mutex> guard(record.mutex);
                record.starts.push_back(Clock::now());
            } else {
                macsim({"app", "quit", std::to_string(*helper)});
                helper.reset();
                std::lock_guard<std::mutex> guard(record.mutex);
                record.quits.push_back(Clock::now());
            }
        } catch (const std::exception& failure) {
            std::lock_guard<std::mutex> guard(record.mutex);
            record.failures.push_back(failure.what());
        }
    }
    if (helper) bench::output_of({MACSIM_BIN, "app", "quit", std::to_string(*helper)});
}

// ---- the capture ------------------------------------------------------------------------------

// One pass of the capture: the samples it delivered and when its line arrived.
struct Pass {
    int run = 0;                // which start of the tool
    bool first_of_run = false;  // announced by the ready line
    Clock::time_point announced;
    std::string bytes;
};

struct Run {
    Clock::time_point started;
    std::optional<Clock::time_point> gave_up;  // meeting_audio_changed
    int rebuilds = 0;
    std::string ending;  // the error code it ended with
};

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Reads what `fd` holds now into `into`; false at its end.
bool drain(int fd, std::string& into) {
    char chunk[65536];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got > 0) {
            into.append(chunk, static_cast<std::size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        return !(got == 0);
    }
}

std::string code_of(const std::string& line) {
    const std::string key = "\"code\":\"";
    const auto at = line.find(key);
    if (at == std::string::npos) return {};
    const auto end = line.find('"', at + key.size());
    return line.substr(at + key.size(), end - at - key.size());
}

// Runs the tool until it ends, or until `until` when it is stopped with SIGTERM.
// Appends its passes; returns how it ended.
Run capture_run(const bench::MeetingWorld& world, int number, Clock::time_point until, std::vector<Pass>& passes) {
    Run run;
    run.started = Clock::now();
    bench::Spawned tool =
        bench::spawn({MEETING_AUDIO_BIN, "capture", "--parent", std::to_string(::getpid()),
                      std::to_string(world.app_pid()), std::to_string(world.app_start()), "--app", "zoom"},
                     bench::Stream::null, bench::Stream::pipe, bench::Stream::pipe);
    set_nonblocking(tool.out);
    set_nonblocking(tool.err);
    std::string events;
    std::string pending;  // stdout read before any pass was announced (none is expected)
    bool out_open = true, err_open = true, stopped = false;
    while (out_open || err_open) {
        if (!stopped && Clock::now() >= until) {
            ::kill(tool.pid, SIGTERM);
            stopped = true;
        }
        pollfd fds[2] = {{out_open ? tool.out : -1, POLLIN, 0}, {err_open ? tool.err : -1, POLLIN, 0}};
        if (::poll(fds, 2, 20) < 0 && errno != EINTR) break;
        if (out_open && (fds[0].revents & (POLLIN | POLLHUP)))
            out_open = drain(tool.out, passes.empty() || passes.back().run != number ? pending : passes.back().bytes);
        if (!err_open || !(fds[1].revents & (POLLIN | POLLHUP))) continue;
        err_open = drain(tool.err, events);
        for (std::size_t end; (end = events.find('\n')) != std::string::npos;) {
            const std::string line = events.substr(0, end);
            events.erase(0, end + 1);
            // Everything written before the line belongs to the passes before it.
            if (out_open)
                out_open =
                    drain(tool.out, passes.empty() || passes.back().run != number ? pending : passes.back().bytes);
            if (line.find("\"type\":\"ready\"") != std::string::npos ||
                line.find("\"type\":\"rebuilt\"") != std::string::npos) {
                const bool ready = line.find("\"ready\"") != std::string::npos;
                if (!ready) ++run.rebuilds;
                passes.push_back({number, ready, Clock::now(), {}});
            } else if (line.find("\"type\":\"error\"") != std::string::npos) {
                run.ending = code_of(line);
                if (run.ending == "meeting_audio_changed") run.gave_up = Clock::now();
            }
        }
    }
    ::close(tool.out);
    ::close(tool.err);
    bench::wait_exit(tool.pid, 5s);
    if (!pending.empty()) std::fprintf(stderr, "bench: %zu bytes came before the ready line\n", pending.size());
    return run;
}

// ---- the analysis ---------------------------------------------------------------------------

// The time of a pass's first sample, modulo the tone's period, in seconds on the tone's
// own scale; none when the pass is too short to fit.
std::optional<double> start_phase(const std::vector<double>& samples) {
    if (samples.size() < kShortestFitted) return std::nullopt;
    // Least squares of a sin + b cos over the pass, the first 20 ms left out (the new
    // converter's first output).
    double ss = 0, cc = 0, sc = 0, xs = 0, xc = 0;
    for (std::size_t n = 320; n < samples.size(); ++n) {
        const double angle = 2 * M_PI * kToneHz * double(n) / kRate;
        const double s = std::sin(angle), c = std::cos(angle);
        ss += s * s;
        cc += c * c;
        sc += s * c;
        xs += samples[n] * s;
        xc += samples[n] * c;
    }
    const double det = ss * cc - sc * sc;
    const double a = (xs * cc - xc * sc) / det;
    const double b = (xc * ss - xs * sc) / det;
    // samples[n] = A sin(2 pi f (t0 + n / rate)): a = A cos(phase), b = A sin(phase).
    double t0 = std::atan2(b, a) / (2 * M_PI * kToneHz);
    if (t0 < 0) t0 += kPeriod;
    return t0;
}

std::vector<double> samples_of(const std::string& bytes) {
    std::vector<double> samples(bytes.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        std::int16_t sample;
        std::memcpy(&sample, bytes.data() + 2 * i, 2);
        samples[i] = sample;
    }
    return samples;
}

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::ceil(fraction * double(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

std::string ms(double seconds) { return bench::fixed(seconds * 1000, 1); }

std::string spread(const std::vector<double>& gaps) {
    if (gaps.empty()) return "none";
    return "median " + ms(percentile(gaps, 0.5)) + " ms, 90th percentile " + ms(percentile(gaps, 0.9)) + " ms, min " +
           ms(*std::min_element(gaps.begin(), gaps.end())) + " ms, max " +
           ms(*std::max_element(gaps.begin(), gaps.end())) + " ms (" + std::to_string(gaps.size()) + ")";
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Options options = parse(argc, argv);
        ::signal(SIGPIPE, SIG_IGN);
        const bench::MeetingWorld world = meeting_world();
        const Clock::time_point begin = Clock::now();
        const Clock::time_point until =
            begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));

        std::atomic<bool> stop{false};
        Churn changes;
        std::thread churner([&] { churn(world, options, stop, changes); });

        std::vector<Pass> passes;
        std::vector<Run> runs;
        while (Clock::now() < until) {
            runs.push_back(capture_run(world, static_cast<int>(runs.size()), until, passes));
            const Run& run = runs.back();
            if (run.ending != "meeting_audio_changed") break;
            const auto again = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(options.restart_delay));
            while (Clock::now() < again && Clock::now() < until) std::this_thread::sleep_for(10ms);
        }
        const Clock::time_point end = Clock::now();
        stop.store(true);
        churner.join();

        // Gaps between consecutive passes: within a run (a rebuild) or across a restart.
        std::vector<double> rebuild_gaps, restart_gaps;
        std::size_t unfitted = 0;
        double captured = 0;
        for (std::size_t i = 0; i < passes.size(); ++i) {
            const std::vector<double> samples = samples_of(passes[i].bytes);
            captured += double(samples.size()) / kRate;
            if (i + 1 == passes.size()) break;
            const std::vector<double> next = samples_of(passes[i + 1].bytes);
            const auto t0 = start_phase(samples);
            const auto t1 = start_phase(next);
            if (!t0 || !t1) {
                ++unfitted;
                continue;
            }
            const double length = double(samples.size()) / kRate;
            const double coarse = seconds_between(passes[i].announced, passes[i + 1].announced) - length;
            double gap = *t1 - std::fmod(*t0 + length, kPeriod);
            gap += kPeriod * std::round((coarse - gap) / kPeriod);
            (passes[i + 1].run == passes[i].run ? rebuild_gaps : restart_gaps).push_back(gap);
        }

        const double wall = seconds_between(begin, end);
        int rebuilds = 0, gave_up = 0;
        std::vector<double> give_up_after;  // seconds from a run's start to its giving up
        std::string endings;
        for (const Run& run : runs) {
            rebuilds += run.rebuilds;
            if (run.gave_up) {
                ++gave_up;
                give_up_after.push_back(seconds_between(run.started, *run.gave_up));
            }
            endings += (endings.empty() ? "" : ", ") + (run.ending.empty() ? std::string("?") : run.ending);
        }
        const double rebuild_loss = [&] {
            double sum = 0;
            for (double gap : rebuild_gaps) sum += gap;
            return sum;
        }();
        const double restart_loss = [&] {
            double sum = 0;
            for (double gap : restart_gaps) sum += gap;
            return sum;
        }();
        const double first_announce = passes.empty() ? 0 : seconds_between(begin, passes.front().announced);

        std::printf("helper churn: %.0f s, a change every %.1f to %.1f s (seed %u), restart after %.1f s\n",
                    options.seconds, options.every_min, options.every_max, options.seed, options.restart_delay);
        {
            std::lock_guard<std::mutex> guard(changes.mutex);
            std::printf("- helper changes: %zu starts, %zu quits, %zu failed\n", changes.starts.size(),
                        changes.quits.size(), changes.failures.size());
            for (const std::string& failure : changes.failures) std::printf("  - %s\n", failure.c_str());
        }
        std::printf("- capture runs: %zu, ended by: %s\n", runs.size(), endings.c_str());
        std::printf("- rebuilds: %d (%.1f per minute of run)\n", rebuilds, 60.0 * rebuilds / wall);
        std::printf("- meeting_audio_changed: %d times", gave_up);
        for (const Run& run : runs) {
            if (!run.gave_up) continue;
            std::printf("; first %.1f s after the first start", seconds_between(begin, *run.gave_up));
            break;
        }
        if (!give_up_after.empty()) {
            std::string list;
            for (double s : give_up_after) list += (list.empty() ? "" : ", ") + bench::fixed(s, 1);
            std::printf("; each run gave up after (s): %s", list.c_str());
        }
        std::printf("\n");
        std::printf("- audio: %.1f s captured of %.1f s from the first ready line to the end (%.2f%%)\n", captured,
                    wall - first_announce, 100 * captured / (wall - first_announce));
        std::printf("- lost per rebuild: %s; %.2f s in all\n", spread(rebuild_gaps).c_str(), rebuild_loss);
        std::printf("- lost per restart after giving up: %s; %.2f s in all\n", spread(restart_gaps).c_str(),
                    restart_loss);
        if (unfitted > 0) std::printf("- %zu gaps not measured (a pass under 250 ms)\n", unfitted);
        return 0;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "bench_helper_churn: %s\n", failure.what());
        return 1;
    }
}
