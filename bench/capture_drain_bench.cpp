// The capture drain path (512-frame I/O cycles into the ring through `input_callback`,
// the drain step through the converter, write_all to a pipe that another thread empties), for
// 48 kHz float mono to 16 kHz s16, against sox converting the same raw audio. Speed is
// in times real time on one core: seconds of audio per second of CPU (the draining
// thread's for the tool, utime + stime of the sox process for sox). Quality: the SNR of
// a 1 kHz tone and the level an 11 kHz tone leaves, from both outputs.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/support.h"
#include "src/capture/capture_ring.h"
#include "src/capture/drain.h"
#include "src/coreaudio/capture_io.h"
#include "src/coreaudio/conversion.h"
#include "src/process/lifetime.h"
#include "src/system/processes.h"

namespace {

namespace fs = std::filesystem;

constexpr double kInputRate = 48000;
constexpr double kOutputRate = 16000;
constexpr std::size_t kBlockFrames = 512;  // the aggregate device's I/O cycle
constexpr double kSpeedSeconds = 120;      // audio converted per timed run
constexpr double kToneSeconds = 4;
constexpr double kToneAmplitude = 0.8912509;  // -1 dBFS
constexpr int kRepetitions = 5;

// The sox command for the same conversion; no dither, as the tool's converter rounds
// without it.
std::vector<std::string> sox_command(const std::string& in, const std::string& out) {
    return {"sox", "-D", "-t", "raw", "-r", "48000", "-e", "float",  "-b", "32", "-c",
            "1",   in,   "-t", "raw", "-r", "16000", "-e", "signed", "-b", "16", out};
}

// Speech-band tones over a little noise: content that keeps the resampler honest.
std::vector<float> mixture(double seconds) {
    std::vector<float> samples(static_cast<std::size_t>(seconds * kInputRate));
    std::uint32_t seed = 12345;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        seed = seed * 1664525U + 1013904223U;
        const double noise = (double(seed >> 8) / double(1 << 24) - 0.5) * 0.1;
        const double t = double(i) / kInputRate;
        samples[i] =
            static_cast<float>(0.3 * std::sin(2 * M_PI * 440 * t) + 0.2 * std::sin(2 * M_PI * 2500 * t) + noise);
    }
    return samples;
}

std::vector<float> tone(double hz, double seconds) {
    std::vector<float> samples(static_cast<std::size_t>(seconds * kInputRate));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<float>(kToneAmplitude * std::sin(2 * M_PI * hz * double(i) / kInputRate));
    return samples;
}

void write_raw(const fs::path& file, const std::vector<float>& samples) {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * sizeof(float)));
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

std::vector<std::int16_t> read_s16(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

double thread_cpu_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

AudioStreamBasicDescription tap_format() {
    AudioStreamBasicDescription d{};
    d.mSampleRate = kInputRate;
    d.mFormatID = kAudioFormatLinearPCM;
    d.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
    d.mBytesPerPacket = 4;
    d.mFramesPerPacket = 1;
    d.mBytesPerFrame = 4;
    d.mChannelsPerFrame = 1;
    d.mBitsPerChannel = 32;
    return d;
}

struct Drained {
    double cpu_seconds = 0;  // of the thread that ran the path
    std::vector<std::int16_t> output;
};

// Runs `audio` through the tool's capture path as a pass does in steady state: each
// I/O cycle's block goes into the ring, and the next drain step converts it and writes
// it to a non-blocking pipe. A reader thread empties the pipe (and keeps what it read when
// asked to).
Drained drain(std::vector<float>& audio, bool keep) {
    using namespace tavrel_audio;
    using namespace tavrel_mac;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);  // as the tool leaves stdout
    std::vector<std::int16_t> output;
    std::thread reader([&output, keep, fd = fds[0]] {
        std::vector<char> chunk(1 << 16);
        std::string pending;
        ssize_t got;
        while ((got = ::read(fd, chunk.data(), chunk.size())) > 0) {
            if (!keep) continue;
            pending.append(chunk.data(), static_cast<std::size_t>(got));
            const std::size_t whole = pending.size() / 2;
            const std::size_t at = output.size();
            output.resize(at + whole);
            std::memcpy(output.data() + at, pending.data(), whole * 2);
            pending.erase(0, whole * 2);
        }
    });

    Drained result;
    std::exception_ptr failure;  // raised once the reader has been joined
    try {
        const AudioStreamBasicDescription format = tap_format();
        Conversion conversion(format);
        auto ring = std::make_unique<CaptureRing>();
        ring->reset(format.mBytesPerFrame);
        // This process stands in for the parent; it does not change while it runs.
        const Lifetime lifetime{system::process(::getpid()), {}, false};

        const double start = thread_cpu_seconds();
        for (std::size_t at = 0; at + kBlockFrames <= audio.size(); at += kBlockFrames) {
            AudioBufferList list{1, {{1, UInt32(kBlockFrames * 4), audio.data() + at}}};
            input_callback(1, nullptr, &list, nullptr, nullptr, nullptr, ring.get());
            drain_step(*ring, conversion, lifetime, fds[1]);
        }
        result.cpu_seconds = thread_cpu_seconds() - start;
        if (ring->overflow) throw std::runtime_error("the ring refused a block");
    } catch (...) {
        failure = std::current_exception();
    }
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    if (failure) std::rethrow_exception(failure);
    result.output = std::move(output);
    return result;
}

// The same blocks through the ring and the converter only, written nowhere: how much of
// the path is conversion and how much is the writing and its supervision.
double convert_only(std::vector<float>& audio) {
    using namespace tavrel_audio;
    using namespace tavrel_mac;
    const AudioStreamBasicDescription format = tap_format();
    Conversion conversion(format);
    auto ring = std::make_unique<CaptureRing>();
    ring->reset(format.mBytesPerFrame);
    const double start = thread_cpu_seconds();
    for (std::size_t at = 0; at + kBlockFrames <= audio.size(); at += kBlockFrames) {
        AudioBufferList list{1, {{1, UInt32(kBlockFrames * 4), audio.data() + at}}};
        input_callback(1, nullptr, &list, nullptr, nullptr, nullptr, ring.get());
        convert_waiting(*ring, conversion);
        benchmark::DoNotOptimize(conversion.output.frameLength());
    }
    return thread_cpu_seconds() - start;
}

struct Sox {
    double cpu_seconds = NAN;  // utime + stime of the sox process
    std::vector<std::int16_t> output;
};

Sox sox(const fs::path& in, const fs::path& out, bool keep) {
    const bench::Spawned child = bench::spawn(sox_command(in.string(), out.string()), bench::Stream::null,
                                              bench::Stream::null, bench::Stream::inherit);
    rusage usage{};
    if (bench::wait_exit(child.pid, std::chrono::seconds(60), &usage) != 0) throw std::runtime_error("sox failed");
    Sox result;
    result.cpu_seconds = double(usage.ru_utime.tv_sec) + double(usage.ru_utime.tv_usec) * 1e-6 +
                         double(usage.ru_stime.tv_sec) + double(usage.ru_stime.tv_usec) * 1e-6;
    if (keep) result.output = read_s16(out);
    return result;
}

// ---- quality ----------------------------------------------------------------------------------

// The settled middle of an output: a quarter second in from either end, past the
// resampler's start and the tail it flushes (sox) or holds back (the tool).
std::vector<double> settled(const std::vector<std::int16_t>& samples) {
    const std::size_t margin = static_cast<std::size_t>(kOutputRate / 4);
    if (samples.size() <= 2 * margin) return {};
    return std::vector<double>(samples.begin() + margin, samples.end() - margin);
}

// Signal-to-noise ratio of a sine at `hz`, in dB: the fitted sine (with DC) against what
// it leaves unexplained.
double snr_db(const std::vector<std::int16_t>& samples, double hz) {
    const std::vector<double> x = settled(samples);
    if (x.empty()) return NAN;
    // Least squares on sin, cos and 1; the three basis vectors are close to orthogonal
    // over many periods, but solve the normal equations anyway.
    double m[3][4] = {};
    for (std::size_t n = 0; n < x.size(); ++n) {
        const double phase = 2 * M_PI * hz * double(n) / kOutputRate;
        const double b[3] = {std::sin(phase), std::cos(phase), 1.0};
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) m[i][j] += b[i] * b[j];
            m[i][3] += b[i] * x[n];
        }
    }
    for (int i = 0; i < 3; ++i) {
        for (int r = 0; r < 3; ++r) {
            if (r == i) continue;
            const double factor = m[r][i] / m[i][i];
            for (int c = i; c < 4; ++c) m[r][c] -= factor * m[i][c];
        }
    }
    const double c[3] = {m[0][3] / m[0][0], m[1][3] / m[1][1], m[2][3] / m[2][2]};
    double noise = 0;
    for (std::size_t n = 0; n < x.size(); ++n) {
        const double phase = 2 * M_PI * hz * double(n) / kOutputRate;
        const double residual = x[n] - (c[0] * std::sin(phase) + c[1] * std::cos(phase) + c[2]);
        noise += residual * residual;
    }
    const double signal_rms = std::hypot(c[0], c[1]) / std::sqrt(2.0);
    const double noise_rms = std::sqrt(noise / double(x.size()));
    return 20 * std::log10(signal_rms / noise_rms);
}

// The level of what is left, in dBFS (a full-scale sine is 0 dBFS); -inf for digital
// silence.
double level_dbfs(const std::vector<std::int16_t>& samples) {
    const std::vector<double> x = settled(samples);
    if (x.empty()) return NAN;
    double sum = 0;
    for (double v : x) sum += v * v;
    const double rms = std::sqrt(sum / double(x.size()));
    return 20 * std::log10(rms * std::sqrt(2.0) / 32768.0);
}

std::string db_text(double db) {
    if (std::isinf(db) && db < 0) return "silence (-inf)";
    return bench::fixed(db, 1);
}

// Two levels in dB compared as amplitudes (ours ÷ peer), with the difference.
std::string db_ratio(double ours, double peer) {
    if (std::isinf(ours) && std::isinf(peer) && ours < 0 && peer < 0) return "equal (both silent)";
    if (std::isinf(ours) && ours < 0) return "0 (silent)";
    if (!std::isfinite(ours) || !std::isfinite(peer)) return "n/a";
    const double r = std::pow(10.0, (ours - peer) / 20);
    const double difference = std::round((ours - peer) * 10) / 10 + 0.0;  // no "-0.0"
    return bench::fixed(r, r >= 10 ? 1 : 2) + " (" + (difference >= 0 ? "+" : "") + bench::fixed(difference, 1) +
           " dB)";
}

// ---- the benchmarks ---------------------------------------------------------------------------

fs::path work_dir;
std::vector<float> speed_input;

void BM_drain_path(benchmark::State& state) {
    for (auto _ : state) {
        const Drained run = drain(speed_input, false);
        state.SetIterationTime(run.cpu_seconds);
    }
}

void BM_convert_only(benchmark::State& state) {
    for (auto _ : state) state.SetIterationTime(convert_only(speed_input));
}

void BM_sox(benchmark::State& state) {
    for (auto _ : state) {
        try {
            const Sox run = sox(work_dir / "speed.f32", work_dir / "speed.s16", false);
            state.SetIterationTime(run.cpu_seconds);
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
            break;
        }
    }
}

BENCHMARK(BM_drain_path)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_convert_only)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sox)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::string pattern = (fs::temp_directory_path() / "meeting-audio-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    work_dir = pattern;

    int status = 0;
    try {
        speed_input = mixture(kSpeedSeconds);
        write_raw(work_dir / "speed.f32", speed_input);

        bench::Medians medians;
        benchmark::RunSpecifiedBenchmarks(&medians);
        // Manual times are per iteration in milliseconds; one iteration converts kSpeedSeconds.
        const double ours = kSpeedSeconds / (medians.real_time("BM_drain_path") * 1e-3);
        const double peer = kSpeedSeconds / (medians.real_time("BM_sox") * 1e-3);
        bench::row("capture drain path, 48 kHz float to 16 kHz s16 (x real time, one core)", bench::fixed(ours, 0),
                   "sox, same raw audio", bench::fixed(peer, 0), bench::ratio(ours, peer));
        const double conversion = kSpeedSeconds / (medians.real_time("BM_convert_only") * 1e-3);
        bench::row("of which ring and converter alone, nothing written (x real time, one core)",
                   bench::fixed(conversion, 0), "sox, same raw audio", bench::fixed(peer, 0),
                   bench::ratio(conversion, peer));

        std::vector<std::int16_t> ours_out[2], sox_out[2];
        const double hz[2] = {1000, 11000};
        for (int i = 0; i < 2; ++i) {
            std::vector<float> input = tone(hz[i], kToneSeconds);
            const fs::path in = work_dir / ("tone" + std::to_string(i) + ".f32");
            write_raw(in, input);
            ours_out[i] = drain(input, true).output;
            sox_out[i] = sox(in, work_dir / ("tone" + std::to_string(i) + ".s16"), true).output;
        }
        const double snr_ours = snr_db(ours_out[0], hz[0]), snr_sox = snr_db(sox_out[0], hz[0]);
        bench::row("SNR of a 1 kHz tone at -1 dBFS (dB)", bench::fixed(snr_ours, 1), "sox, same input",
                   bench::fixed(snr_sox, 1), db_ratio(snr_ours, snr_sox));
        const double left_ours = level_dbfs(ours_out[1]), left_sox = level_dbfs(sox_out[1]);
        bench::row("level left of an 11 kHz tone at -1 dBFS (dBFS)", db_text(left_ours), "sox, same input",
                   db_text(left_sox), db_ratio(left_ours, left_sox));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_capture_drain: %s\n", error.what());
        status = 1;
    }
    std::error_code ignored;
    fs::remove_all(work_dir, ignored);
    benchmark::Shutdown();
    return status;
}
