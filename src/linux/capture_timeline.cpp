#include "src/linux/capture_timeline.h"

#include <cmath>
#include <cstring>

namespace tavrel_linux {

namespace {

constexpr std::int64_t kNsecPerSecond = 1'000'000'000;
// Beyond these, a jump of the clock is not a move between drivers but a clock that
// cannot be followed (a driver that restarted its count, a server stopped for a long
// time): the timeline goes on from the new reading without a correction, rather than
// filling minutes of silence or owing minutes of sound.
constexpr std::int64_t kLargestGap = 10 * kNsecPerSecond;
constexpr std::int64_t kLargestOverlap = 1 * kNsecPerSecond;

// Silence for gaps, shared and never written.
constexpr std::uint32_t kZeroSamples = 16384;
const std::array<float, kZeroSamples> kZeros{};

}  // namespace

std::int64_t CaptureTimeline::duration(std::uint64_t frames, std::uint32_t rate) noexcept {
    return static_cast<std::int64_t>((frames * kNsecPerSecond + rate / 2) / rate);
}

void CaptureTimeline::cycle(const CycleClock& clock, const float* samples, std::uint32_t frames,
                            std::uint32_t channels) noexcept {
    if (frames == 0 || channels == 0) return;
    if (clock.rate == 0) {
        // No clock to place it by yet: it goes on where the timeline ends.
        deliver(samples, frames, channels);
        return;
    }
    if (!started_) {
        started_ = true;
        last_ = clock;
        end_ = clock.nsec;
        place(clock.nsec, clock.rate, samples, frames, channels, false);
        return;
    }
    // The same clock time as the cycle before: the stream has not seen the new driver's
    // clock yet. Held back until a cycle says where the clock is.
    const bool stale = clock.nsec == last_.nsec;
    // The same driver, the next cycle: its samples follow on, jitter or not.
    const bool continuous = !stale && clock.rate == last_.rate && clock.ticks == last_.ticks + frames;
    last_ = clock;
    if (stale) {
        if (holding_) place(end_, clock.rate, held_.data(), held_frames_, held_channels_, false);
        holding_ = false;
        if (frames <= kMaxHeldFrames && channels <= kMaxHeldChannels) {
            std::memcpy(held_.data(), samples, sizeof(float) * frames * channels);
            held_frames_ = frames;
            held_channels_ = channels;
            holding_ = true;
        } else {
            place(end_, clock.rate, samples, frames, channels, false);
        }
        return;
    }
    if (holding_) {
        holding_ = false;
        place(clock.nsec - duration(held_frames_, clock.rate), clock.rate, held_.data(), held_frames_, held_channels_,
              true);
    }
    place(clock.nsec, clock.rate, samples, frames, channels, !continuous);
}

void CaptureTimeline::place(std::int64_t start, std::uint32_t rate, const float* samples, std::uint32_t frames,
                            std::uint32_t channels, bool correct) noexcept {
    const std::int64_t gap = start - end_;
    if (correct && gap <= kLargestGap && -gap <= kLargestOverlap) {
        const auto delta = std::llround(static_cast<double>(gap) * rate / kNsecPerSecond);
        if (delta > 0) {
            const std::uint64_t paid = std::min(static_cast<std::uint64_t>(delta), owed_);
            owed_ -= paid;
            fill(static_cast<std::uint64_t>(delta) - paid, channels);
        } else {
            owed_ += static_cast<std::uint64_t>(-delta);
        }
        owed_published_.store(owed_, std::memory_order_relaxed);
    }
    deliver(samples, frames, channels);
    end_ = start + duration(frames, rate);
}

void CaptureTimeline::deliver(const float* samples, std::uint32_t frames, std::uint32_t channels) noexcept {
    std::uint32_t skip = 0;
    if (owed_ > 0) {
        const float* end = samples + static_cast<std::size_t>(frames) * channels;
        if (std::all_of(samples, end, [](float sample) { return sample == 0.0f; })) {
            skip = static_cast<std::uint32_t>(std::min<std::uint64_t>(owed_, frames));
            dropped_silence_.fetch_add(skip, std::memory_order_relaxed);
        } else if (owed_ > frames) {
            skip = static_cast<std::uint32_t>(std::min<std::uint64_t>(owed_ - frames, frames));
            dropped_sound_.fetch_add(skip, std::memory_order_relaxed);
        }
        owed_ -= skip;
        owed_published_.store(owed_, std::memory_order_relaxed);
    }
    if (skip < frames) block_(user_, samples + static_cast<std::size_t>(skip) * channels, frames - skip, channels);
}

void CaptureTimeline::fill(std::uint64_t frames, std::uint32_t channels) noexcept {
    const std::uint32_t chunk = kZeroSamples / channels;
    if (chunk == 0) return;
    filled_.fetch_add(frames, std::memory_order_relaxed);
    while (frames > 0) {
        const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(frames, chunk));
        block_(user_, kZeros.data(), count, channels);
        frames -= count;
    }
}

CaptureTimeline::Counts CaptureTimeline::counts() const noexcept {
    return {filled_.load(std::memory_order_relaxed), dropped_silence_.load(std::memory_order_relaxed),
            dropped_sound_.load(std::memory_order_relaxed), owed_published_.load(std::memory_order_relaxed)};
}

}  // namespace tavrel_linux
