// `input_callback` on one I/O cycle of the default tap format (512 float frames,
// 2048 bytes) against a plain memcpy of the same bytes into a buffer of the ring's size
// at the same advancing offsets. Nanoseconds per block, the median of repetitions.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/support.h"
#include "src/coreaudio/capture_io.h"

namespace {

using tavrel_audio::CaptureRing;

constexpr std::size_t kBlockFrames = 512;
constexpr UInt32 kBlockBytes = kBlockFrames * 4;
constexpr int kRepetitions = 9;

std::vector<float> block() {
    std::vector<float> samples(kBlockFrames);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i) / kBlockFrames - 0.5f;
    return samples;
}

void BM_input_callback(benchmark::State& state) {
    std::vector<float> samples = block();
    auto ring = std::make_unique<CaptureRing>();
    ring->reset(4);
    AudioBufferList list{1, {{1, kBlockBytes, samples.data()}}};
    for (auto _ : state) {
        tavrel_mac::input_callback(1, nullptr, &list, nullptr, nullptr, nullptr, ring.get());
        // An instant reader: the ring never fills, so every block is copied, and the
        // copies walk the whole ring (and wrap) as they do in a run.
        ring->read_position.store(ring->write_position.load(std::memory_order_relaxed), std::memory_order_release);
    }
    if (ring->overflow) state.SkipWithError("the ring refused a block");
    state.SetBytesProcessed(std::int64_t(state.iterations()) * kBlockBytes);
}

void BM_memcpy(benchmark::State& state) {
    std::vector<float> samples = block();
    auto destination = std::make_unique<std::uint8_t[]>(CaptureRing::kCapacity);
    std::uint64_t offset = 0;
    for (auto _ : state) {
        if (offset + kBlockBytes > CaptureRing::kCapacity) offset = 0;
        std::memcpy(destination.get() + offset, samples.data(), kBlockBytes);
        offset += kBlockBytes;
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(destination.get());
    state.SetBytesProcessed(std::int64_t(state.iterations()) * kBlockBytes);
}

BENCHMARK(BM_input_callback)
    ->MinTime(0.2)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kNanosecond);
BENCHMARK(BM_memcpy)->MinTime(0.2)->Repetitions(kRepetitions)->ReportAggregatesOnly(true)->Unit(benchmark::kNanosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    bench::Medians medians;
    benchmark::RunSpecifiedBenchmarks(&medians);
    // CPU time of the running thread: what the block costs, less any time the loaded
    // machine gave to others.
    const double ours = medians.cpu_time("BM_input_callback");
    const double peer = medians.cpu_time("BM_memcpy");
    bench::row("input_callback, one cycle of 512 float frames (ns)", bench::fixed(ours, 0),
               "memcpy of the same 2048 bytes", bench::fixed(peer, 0), bench::ratio(ours, peer));
    benchmark::Shutdown();
    return std::isfinite(ours) && std::isfinite(peer) ? 0 : 1;
}
