// The built tool on a simulated Mac, as the parent app runs it, 30 s of audio each:
//
// capture: a stand-in Zoom plays a WAV of one impulse every 200 ms from a known epoch
//   (steady clock, shared by every process). The latency of an impulse runs from the
//   moment the tap's stream carries it to the arrival of its peak's bytes on our end of
//   stdout; the reference is the aggregate device's I/O cycle (512 frames at 48 kHz,
//   10.67 ms). Alongside, sox resamples the same audio from a pipe that we feed in 10 ms
//   blocks in real time: the plainest process doing the same job, for CPU and memory.
// play: 50 ms frames of a tone, kept 300 ms ahead of the acknowledgements. The latency
//   of a frame runs from the queue clock passing its end (the stand-in queue publishes
//   where its clock started) to the arrival of its acknowledgement; the reference is the
//   play loop's 5 ms input wait. Alongside, cat copies the same bytes, fed at the pace
//   of the audio, into a file: the plainest process taking PCM to a device.
//
// CPU is utime + stime from /proc/PID/stat between the start of the audio and its end,
// as a share of one core; memory is VmHWM from /proc/PID/status just before the end.
// Both are of the whole tool process, which on Linux also runs the stand-in's I/O and
// queue threads (audio rendering, time-pitch, the world's recording); the share of the
// tool's main thread is given beside it.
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
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/meeting_world.h"
#include "bench/support.h"
#include "platform/sim/world/wav.h"
#include "platform/sim/world/world.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bench::Clock;

constexpr auto kRun = 30s;
constexpr const char* kReady = "{\"type\":\"ready\"}";
constexpr const char* kBlackHoleUid = "BlackHole2ch_UID";

// The impulses: one full-scale sample every 200 ms of a 48 kHz WAV that loops.
constexpr std::uint32_t kImpulseRate = 48000;
constexpr std::size_t kImpulsePeriodSamples = 9600;
constexpr double kImpulsePeriodNs = 1e9 * kImpulsePeriodSamples / kImpulseRate;
constexpr std::size_t kImpulsePeriodOut = 3200;  // the same period at 16 kHz
// An impulse comes out of the 16 kHz stream about a third as high (the resampler's
// low-pass spreads it), so this finds every one and nothing else.
constexpr int kImpulseThreshold = 3000;

// Frames for play: 50 ms at 24 kHz, at most six (300 ms) waiting for acknowledgement.
constexpr std::size_t kFrameSamples = 1200;
constexpr std::size_t kFrames = 600;  // 30 s
constexpr std::size_t kAhead = 6;

std::int64_t ns(Clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

std::string ms_text(double nanoseconds) { return bench::fixed(nanoseconds * 1e-6, 2); }

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    // Nearest rank.
    const auto rank = static_cast<std::size_t>(std::ceil(fraction * double(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

// The next line of `fd` (without its line feed) within `limit`.
std::optional<std::string> read_line(int fd, std::string& buffer, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const std::size_t end = buffer.find('\n');
        if (end != std::string::npos) {
            std::string line = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char chunk[512];
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got <= 0) return std::nullopt;
        buffer.append(chunk, static_cast<std::size_t>(got));
    }
}

bool write_all(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = ::write(fd, bytes, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// Reads `fd` to its end on a thread of its own and drops what it reads.
std::thread discard(int fd) {
    return std::thread([fd] {
        char chunk[65536];
        while (::read(fd, chunk, sizeof chunk) > 0) {
        }
    });
}

// A child that is killed and reaped if it is still there when we leave.
struct Guard {
    pid_t pid = -1;
    ~Guard() {
        if (pid > 0 && ::kill(pid, 0) == 0) {
            ::kill(pid, SIGKILL);
            bench::wait_exit(pid, 2s);
        }
    }
};

// A world with the stand-in Zoom playing the impulses and one BlackHole device.
bench::MeetingWorld meeting_world() {
    return bench::MeetingWorld("meeting-audio-bench", [](const fs::path& root) {
        std::vector<std::int16_t> impulses(kImpulsePeriodSamples, 0);
        impulses[0] = 32767;
        world::write_wav(root / "impulses.wav", impulses, kImpulseRate);
        bench::macsim({"device", "add", "BlackHole 2ch", kBlackHoleUid, "--inputs", "2", "--outputs", "2"});
        return std::vector<std::string>{"--audio", (root / "impulses.wav").string(), "--level", "1"};
    });
}

// When the app's audio began, on the steady clock.
std::int64_t epoch_ns(const bench::MeetingWorld& meeting) {
    for (const world::AudioProcess& process : world::audio_processes())
        if (process.pid == meeting.app_pid()) return process.source.epoch_ns;
    throw std::runtime_error("the stand-in Zoom registered no audio");
}

std::string parent_text() { return std::to_string(::getpid()); }

// The share of one core in percent, with the ticks it rests on when they are few
// enough to make it coarse; for a process not charged a single tick, the bound that gives.
std::string cpu_text(const bench::CpuSpan& span) {
    if (span.cpu == 0) return "< " + bench::fixed(span.percent_at_least_a_tick(), 3) + " (no tick charged)";
    const long ticks = std::lround(span.cpu / bench::tick_seconds());
    return bench::fixed(span.percent(), 2) + (ticks < 100 ? " (" + std::to_string(ticks) + " ticks)" : "");
}

std::string cpu_ratio(const bench::CpuSpan& ours, const bench::CpuSpan& peer) {
    if (peer.cpu == 0 && ours.cpu > 0) return "> " + bench::ratio(ours.percent(), peer.percent_at_least_a_tick());
    return bench::ratio(ours.percent(), peer.percent());
}

// The whole process, by ticks as sox is measured; then its threads, from their
// nanosecond counters: the tool's main thread against the peer, and apart from it what
// the simulated Mac's own threads cost (on a Mac those are the system's), the I/O
// thread's share including the tool's callback.
void report_usage(const std::string& command, const bench::CpuSpan& ours, const bench::ThreadSpan& threads,
                  double ours_rss, const std::string& peer_name, const bench::CpuSpan& peer,
                  const bench::ThreadSpan& peer_threads, double peer_rss, const bench::SleepLoop& sleep_floor,
                  const std::string& period_name, double periods_per_second) {
    const auto percent = [&](double cpu) { return 100 * cpu / ours.wall; };
    const double peer_percent = 100 * peer_threads.total() / peer.wall;
    bench::row(command + ": CPU over 30 s of audio, whole process (% of one core)", cpu_text(ours), peer_name,
               cpu_text(peer), cpu_ratio(ours, peer));
    bench::row(command + ": CPU of the tool's main thread, by the thread's own counter (% of one core)",
               bench::fixed(percent(threads.main), 3), peer_name + ", all its threads", bench::fixed(peer_percent, 3),
               bench::ratio(percent(threads.main), peer_percent));
    bench::row(command + ": CPU of the tool's main thread (% of one core)", bench::fixed(percent(threads.main), 3),
               "a thread that only sleeps 5 ms at a time, same run", bench::fixed(sleep_floor.percent(), 3),
               bench::ratio(percent(threads.main), sleep_floor.percent()));
    // How often the main thread waits and is woken: each wake-up is a pass of its loop
    // (its checks included) or a wait inside one.
    bench::row(command + ": wake-ups of the tool's main thread a second",
               bench::fixed(threads.main_wakeups_per_second(), 1), period_name, bench::fixed(periods_per_second, 1),
               bench::ratio(threads.main_wakeups_per_second(), periods_per_second));
    std::string parts;
    for (const auto& [name, cpu] : threads.by_name) {
        if (name.rfind("sim.", 0) != 0) continue;
        parts += (parts.empty() ? "" : ", ") + name + " " + bench::fixed(percent(cpu), 3);
    }
    bench::row(command + ": CPU of the stand-in's threads (% of one core)",
               bench::fixed(percent(threads.stand_in), 3) + (parts.empty() ? "" : " (" + parts + ")"),
               "other threads of the tool", bench::fixed(percent(threads.other), 3), "-");
    bench::row(command + ": peak RSS (MiB)", bench::fixed(ours_rss, 1), peer_name, bench::fixed(peer_rss, 1),
               bench::ratio(ours_rss, peer_rss));
}

void report_latency(const std::string& figure, const std::vector<double>& latencies, const std::string& reference,
                    double reference_ns, const std::string& note = "") {
    const double median = percentile(latencies, 0.5);
    const double p99 = percentile(latencies, 0.99);
    const std::string count = " (" + std::to_string(latencies.size()) + note + ")";
    bench::row(figure + ", median (ms)" + count, ms_text(median), reference, ms_text(reference_ns),
               bench::ratio(median, reference_ns));
    bench::row(figure + ", 99th percentile (ms)", ms_text(p99), reference, ms_text(reference_ns),
               bench::ratio(p99, reference_ns));
}

// ---- capture ------------------------------------------------------------------------------------

struct Arrival {
    std::size_t end = 0;  // bytes of stdout received, this read included
    Clock::time_point at;
};

// Latencies of the impulses in the captured stream, in nanoseconds.
std::vector<double> impulse_latencies(const std::string& audio, const std::vector<Arrival>& arrivals,
                                      std::int64_t epoch_ns) {
    std::vector<std::int16_t> samples(audio.size() / 2);
    std::memcpy(samples.data(), audio.data(), samples.size() * 2);
    std::vector<double> latencies;
    std::optional<std::int64_t> first_impulse;  // the number of the first impulse found
    std::size_t first_peak = 0;
    std::size_t arrival = 0;
    for (std::size_t n = 0; n < samples.size();) {
        if (std::abs(int{samples[n]}) < kImpulseThreshold) {
            ++n;
            continue;
        }
        std::size_t peak = n;
        for (std::size_t k = n; k < std::min(samples.size(), n + 16); ++k)
            if (std::abs(int{samples[k]}) > std::abs(int{samples[peak]})) peak = k;
        while (arrival < arrivals.size() && arrivals[arrival].end < 2 * peak + 2) ++arrival;
        if (arrival == arrivals.size()) break;
        const std::int64_t received = ns(arrivals[arrival].at);
        // The first impulse is the last one played before its bytes came; the others
        // are counted from it by their place in the stream, so a late one cannot be
        // mistaken for the next.
        if (!first_impulse) {
            first_impulse = static_cast<std::int64_t>(std::floor(double(received - epoch_ns) / kImpulsePeriodNs));
            first_peak = peak;
        }
        const std::int64_t number =
            *first_impulse + std::llround(double(peak) / kImpulsePeriodOut - double(first_peak) / kImpulsePeriodOut);
        latencies.push_back(double(received - epoch_ns) - double(number) * kImpulsePeriodNs);
        n = peak + kImpulsePeriodOut / 2;
    }
    return latencies;
}

void capture(const bench::MeetingWorld& world) {
    const std::int64_t epoch = epoch_ns(world);
    const bench::Spawned tool =
        bench::spawn({MEETING_AUDIO_BIN, "capture", "--parent", parent_text(), std::to_string(world.app_pid()),
                      std::to_string(world.app_start()), "--app", "zoom"},
                     bench::Stream::null, bench::Stream::pipe, bench::Stream::pipe);
    Guard tool_guard{tool.pid};
    std::string errors;
    const std::optional<std::string> ready = read_line(tool.err, errors, 10s);
    if (ready != kReady) throw std::runtime_error("capture did not start: " + ready.value_or("no event line"));

    // sox gets the same audio as float.
    std::vector<float> block(480);
    const bench::Spawned peer = bench::spawn({"sox", "-D", "-t", "raw", "-r", "48000", "-e", "float",  "-b", "32", "-c",
                                              "1",   "-",  "-t", "raw", "-r", "16000", "-e", "signed", "-b", "16", "-"},
                                             bench::Stream::pipe, bench::Stream::pipe, bench::Stream::inherit);
    Guard peer_guard{peer.pid};

    std::string audio;
    std::vector<Arrival> arrivals;
    audio.reserve(40 * 32000);
    arrivals.reserve(40 * 400);
    std::thread reader([&] {
        std::vector<char> chunk(1 << 16);
        ssize_t got;
        while ((got = ::read(tool.out, chunk.data(), chunk.size())) > 0) {
            const Clock::time_point at = Clock::now();
            audio.append(chunk.data(), static_cast<std::size_t>(got));
            arrivals.push_back({audio.size(), at});
        }
    });

    std::thread peer_reader = discard(peer.out);

    bench::SleepLoop sleep_floor;
    bench::CpuSpan ours, theirs;
    bench::ThreadSpan threads, peer_threads;
    threads.begin(tool.pid);
    peer_threads.begin(peer.pid);
    ours.begin(tool.pid);
    theirs.begin(peer.pid);
    const Clock::time_point start = Clock::now();
    const std::size_t blocks = std::chrono::duration_cast<std::chrono::milliseconds>(kRun).count() / 10;
    std::size_t sample = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
        for (float& value : block) value = (sample++ % kImpulsePeriodSamples) == 0 ? 32767.0f / 32768.0f : 0.0f;
        std::this_thread::sleep_until(start + (b + 1) * 10ms);
        if (!write_all(peer.in, block.data(), block.size() * sizeof(float))) {
            std::fprintf(stderr, "bench_end_to_end: sox stopped reading\n");
            break;
        }
    }
    ours.end();
    theirs.end();
    threads.end();
    peer_threads.end();
    sleep_floor.stop();
    const double ours_rss = bench::peak_rss_mib(tool.pid);
    const double peer_rss = bench::peak_rss_mib(peer.pid);

    ::close(peer.in);
    peer_reader.join();
    ::close(peer.out);
    bench::wait_exit(peer.pid, 10s);
    ::kill(tool.pid, SIGTERM);
    const int status = bench::wait_exit(tool.pid, 10s);
    reader.join();
    ::close(tool.out);
    ::close(tool.err);
    if (status != 1) std::fprintf(stderr, "bench_end_to_end: capture ended with status %d\n", status);

    report_latency("capture latency, impulse in the tap's stream to its bytes on stdout",
                   impulse_latencies(audio, arrivals, epoch), "the device's I/O cycle", 512e9 / kImpulseRate,
                   " impulses");
    report_usage("capture", ours, threads, ours_rss, "sox resampling the same audio, fed in real time", theirs,
                 peer_threads, peer_rss, sleep_floor, "the device's I/O cycles a second", kImpulseRate / 512.0);
}

// ---- play ------------------------------------------------------------------------------------------

std::string le32(std::uint32_t value) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(value >> (8 * i));
    return out;
}

// Frame `sequence` of a continuous 440 Hz tone, header included.
std::string frame(std::uint32_t sequence) {
    std::string out = le32(kFrameSamples * 2) + le32(sequence);
    for (std::size_t i = 0; i < kFrameSamples; ++i) {
        const double t = double(sequence * kFrameSamples + i) / 24000;
        const auto sample = static_cast<std::int16_t>(std::lround(8000 * std::sin(2 * M_PI * 440 * t)));
        out.push_back(static_cast<char>(sample & 0xFF));
        out.push_back(static_cast<char>((sample >> 8) & 0xFF));
    }
    return out;
}

void play(const bench::MeetingWorld& world) {
    std::vector<std::string> frames;
    for (std::uint32_t k = 0; k < kFrames; ++k) frames.push_back(frame(k));

    const bench::Spawned tool = bench::spawn({MEETING_AUDIO_BIN, "play", "--parent", parent_text(), kBlackHoleUid},
                                             bench::Stream::pipe, bench::Stream::pipe, bench::Stream::pipe);
    Guard tool_guard{tool.pid};
    std::string errors;
    const std::optional<std::string> ready = read_line(tool.err, errors, 10s);
    if (ready != kReady) throw std::runtime_error("play did not start: " + ready.value_or("no event line"));

    const bench::Spawned peer = bench::spawn({"cat"}, bench::Stream::pipe, bench::Stream::inherit,
                                             bench::Stream::inherit, (world.root() / "cat.out").string());
    Guard peer_guard{peer.pid};

    bench::SleepLoop sleep_floor;
    bench::CpuSpan ours, theirs;
    bench::ThreadSpan threads, peer_threads;
    threads.begin(tool.pid);
    peer_threads.begin(peer.pid);
    ours.begin(tool.pid);
    theirs.begin(peer.pid);
    const Clock::time_point start = Clock::now();
    std::thread feeder([&] {
        for (std::size_t k = 0; k < kFrames; ++k) {
            std::this_thread::sleep_until(start + k * 50ms);
            if (!write_all(peer.in, frames[k].data(), frames[k].size())) return;
        }
    });

    std::vector<Clock::time_point> acked_at;
    std::size_t sent = 0;
    std::string acks;
    bool out_of_order = false;
    const auto deadline = start + kRun + 15s;
    while (acked_at.size() < kFrames && Clock::now() < deadline) {
        while (sent < kFrames && sent < acked_at.size() + kAhead) {
            if (!write_all(tool.in, frames[sent].data(), frames[sent].size())) break;
            ++sent;
        }
        pollfd p{tool.out, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char chunk[512];
        const ssize_t got = ::read(tool.out, chunk, sizeof chunk);
        const Clock::time_point at = Clock::now();
        if (got <= 0) break;
        acks.append(chunk, static_cast<std::size_t>(got));
        for (; acks.size() >= 8 && !out_of_order; acks.erase(0, 8)) {
            out_of_order = acks.compare(0, 4, "TVR1") != 0 || acks.substr(4, 4) != le32(std::uint32_t(acked_at.size()));
            if (!out_of_order) acked_at.push_back(at);
        }
        if (out_of_order) break;
    }
    ours.end();
    feeder.join();
    theirs.end();
    threads.end();
    peer_threads.end();
    sleep_floor.stop();
    const double ours_rss = bench::peak_rss_mib(tool.pid);
    const double peer_rss = bench::peak_rss_mib(peer.pid);
    // Where the queue's clock started: the stand-in queue publishes it while it lives.
    std::optional<world::json> clock;
    for (const world::LiveObject& object : world::live_objects())
        if (object.kind == "queue" && object.owner == tool.pid) clock = object.detail;

    ::close(peer.in);
    bench::wait_exit(peer.pid, 10s);
    ::close(tool.in);
    const int status = bench::wait_exit(tool.pid, 10s);
    ::close(tool.out);
    ::close(tool.err);
    if (status != 0) std::fprintf(stderr, "bench_end_to_end: play ended with status %d\n", status);
    if (out_of_order) std::fprintf(stderr, "bench_end_to_end: an acknowledgement out of order\n");
    if (acked_at.size() < kFrames)
        std::fprintf(stderr, "bench_end_to_end: only %zu of %zu frames acknowledged\n", acked_at.size(), kFrames);

    std::vector<double> latencies;
    std::string note = " frames";
    if (!clock || !clock->contains("started_ns")) {
        note = " frames; the queue published no start";
    } else if (clock->value("starts", 0) != 1) {
        // Each restart puts the clock back to zero; the frames' ends cannot be placed.
        note = " frames; the queue restarted, no latency taken";
    } else {
        const double started_ns = clock->at("started_ns").get<double>();
        const double started_sample = clock->at("started_sample").get<double>();
        for (std::size_t k = 0; k < acked_at.size(); ++k) {
            const double end_sample = double((k + 1) * kFrameSamples);
            const double end_ns = started_ns + (end_sample - started_sample) * 1e9 / 24000;
            latencies.push_back(double(ns(acked_at[k])) - end_ns);
        }
    }
    report_latency("play latency, frame end on the queue clock to its acknowledgement on stdout", latencies,
                   "the play loop's input wait", 5e6, note);
    report_usage("play", ours, threads, ours_rss, "cat copying the same bytes, fed in real time", theirs, peer_threads,
                 peer_rss, sleep_floor, "the play loop's 5 ms input waits a second", 200.0);
}

}  // namespace

int main() {
    // A child that went away shows as a failed write, not as our death.
    ::signal(SIGPIPE, SIG_IGN);
    int status = 0;
    try {
        const bench::MeetingWorld world = meeting_world();
        try {
            capture(world);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "bench_end_to_end: capture: %s\n", error.what());
            status = 1;
        }
        try {
            play(world);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "bench_end_to_end: play: %s\n", error.what());
            status = 1;
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_end_to_end: %s\n", error.what());
        status = 1;
    }
    return status;
}
