// The ring's producer and consumer halves as any backend's audio thread drives them, with
// a wake-up double in place of the platform's: blocks in order through the wrap, and a
// consumer woken when it waits, never otherwise.
#include "src/capture/capture_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

namespace tavrel_audio {
namespace {

using namespace std::chrono_literals;

// Counts what the ring asks of it; a real wake-up's signal ends a wait, as here.
class CountingWakeup final : public system::Wakeup {
public:
    void signal() noexcept override {
        signals.fetch_add(1);
        semaphore_.release();
    }
    void wait(std::chrono::nanoseconds bound) noexcept override {
        waits.fetch_add(1);
        (void)semaphore_.try_acquire_for(bound);
    }

    std::atomic<int> signals{0};
    std::atomic<int> waits{0};

private:
    std::counting_semaphore<> semaphore_{0};
};

struct Ring {
    explicit Ring(std::uint32_t frame_bytes) {
        auto counting = std::make_unique<CountingWakeup>();
        wakeup = counting.get();
        ring->wakeup = std::move(counting);
        ring->reset(frame_bytes);
    }
    std::unique_ptr<CaptureRing> ring = std::make_unique<CaptureRing>();
    CountingWakeup* wakeup;
};

std::uint8_t pattern(std::uint64_t position) { return static_cast<std::uint8_t>((position * 7 + 3) % 251); }

TEST(CaptureRingWakeup, NobodyWaitingIsNeverSignalled) {
    Ring r(4);
    std::vector<std::uint8_t> block(64, 1);
    for (int i = 0; i < 3; ++i) r.ring->push(block.data(), block.size());
    r.ring->push(block.data(), 3);  // a partial frame: the layout changed
    EXPECT_EQ(r.wakeup->signals, 0);
    EXPECT_TRUE(r.ring->layout_changed);
}

TEST(CaptureRingWakeup, AWaitWithAFrameThereDoesNotSleep) {
    Ring r(4);
    std::vector<std::uint8_t> block(4, 1);
    r.ring->push(block.data(), block.size());
    r.ring->wait_for_frames(10s);
    EXPECT_EQ(r.wakeup->waits, 0);
    EXPECT_FALSE(r.ring->consumer_waiting);
}

struct WakeCase {
    const char* name;
    std::uint32_t size;  // of the block pushed while the consumer waits; frames of 4 bytes
    bool null_data;
    bool (*flagged)(const CaptureRing&);
};

class CaptureRingWakes : public testing::TestWithParam<WakeCase> {};

// A waiting consumer is woken by whatever the producer does with a block: stores it,
// refuses it, or finds it of another layout. The bound is far beyond the test's own
// limit, so only the signal can end the wait.
TEST_P(CaptureRingWakes, AWaitingConsumerOnceForABlock) {
    const WakeCase& c = GetParam();
    Ring r(4);
    std::vector<std::uint8_t> block(std::max<std::uint32_t>(c.size, 4), 9);
    std::thread producer([&] {
        while (!r.ring->consumer_waiting.load()) std::this_thread::yield();
        r.ring->push(c.null_data ? nullptr : block.data(), c.size);
        r.ring->push(block.data(), 4);  // nobody waits any more: no second signal
    });
    r.ring->wait_for_frames(3600s);
    producer.join();
    EXPECT_EQ(r.wakeup->signals, 1);
    EXPECT_EQ(r.wakeup->waits, 1);
    EXPECT_TRUE(c.flagged(*r.ring));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CaptureRingWakes,
    testing::Values(WakeCase{"Stored", 8, false, [](const CaptureRing& ring) { return ring.write_position == 12; }},
                    WakeCase{"Refused", 8, true, [](const CaptureRing& ring) { return ring.overflow.load(); }},
                    WakeCase{"PartialFrame", 6, false,
                             [](const CaptureRing& ring) { return ring.layout_changed.load(); }}),
    [](const testing::TestParamInfo<WakeCase>& info) { return std::string(info.param.name); });

// The consumer waits whenever less than a frame is there and the producer pushes blocks
// of odd sizes round the ring: every byte comes out once and in order, and the waits are
// ended by the producer's signals (the race detector sees both sides).
TEST(CaptureRingWakeup, TwoThreadsKeepEveryByteInOrderThroughTheWaits) {
    constexpr std::uint32_t kFrame = 6;
    constexpr std::uint64_t kTotal = kFrame * 700'001ULL;  // four times round the ring
    Ring r(kFrame);
    CaptureRing& ring = *r.ring;

    std::thread producer([&] {
        const std::uint32_t sizes[] = {kFrame * 512, kFrame * 7, kFrame * 1000, kFrame * 441};
        std::vector<std::uint8_t> block;
        std::uint64_t sent = 0;
        for (std::size_t i = 0; sent < kTotal; ++i) {
            const auto size = static_cast<std::uint32_t>(std::min<std::uint64_t>(sizes[i % 4], kTotal - sent));
            block.resize(size);
            for (std::uint32_t b = 0; b < size; ++b) block[b] = pattern(sent + b);
            while (sent - ring.read_position.load(std::memory_order_acquire) + size > CaptureRing::kCapacity)
                std::this_thread::yield();
            ring.push(block.data(), size);
            sent += size;
            // Now and then the consumer catches up and waits.
            if (i % 64 == 0) std::this_thread::sleep_for(200us);
        }
    });

    std::vector<std::uint8_t> out(kFrame * 4096);
    std::uint64_t received = 0;
    std::uint64_t mismatches = 0;
    while (received < kTotal) {
        const std::uint32_t frames = ring.take(out.data(), 4096);
        if (frames == 0) {
            ring.wait_for_frames(5ms);
            continue;
        }
        for (std::uint64_t b = 0; b < std::uint64_t{frames} * kFrame; ++b)
            if (out[b] != pattern(received + b)) ++mismatches;
        received += std::uint64_t{frames} * kFrame;
    }
    producer.join();
    EXPECT_EQ(received, kTotal);
    EXPECT_EQ(mismatches, 0u);
    EXPECT_FALSE(ring.overflow);
    EXPECT_GT(r.wakeup->signals, 0);
    EXPECT_LE(r.wakeup->signals, r.wakeup->waits);
}

TEST(CaptureRingWakeup, WithoutAWakeupAWaitSleepsItsBound) {
    CaptureRing ring;
    ring.reset(4);
    const auto before = std::chrono::steady_clock::now();
    ring.wait_for_frames(5ms);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 5ms);
}

}  // namespace
}  // namespace tavrel_audio
