#include "src/capture/capture_ring.h"

#include <algorithm>
#include <cstring>
#include <thread>

namespace tavrel_audio {

void CaptureRing::reset(std::uint32_t bytes_per_frame) {
    std::memset(data, 0, sizeof data);
    write_position.store(0, std::memory_order_relaxed);
    read_position.store(0, std::memory_order_relaxed);
    overflow.store(false, std::memory_order_seq_cst);
    layout_changed.store(false, std::memory_order_seq_cst);
    cycles.store(0, std::memory_order_relaxed);
    consumer_waiting.store(false, std::memory_order_seq_cst);
    frame_bytes = bytes_per_frame;
}

void CaptureRing::wake() noexcept {
    if (consumer_waiting.exchange(false, std::memory_order_seq_cst) && wakeup) wakeup->signal();
}

void CaptureRing::mark_layout_changed() noexcept {
    layout_changed.store(true, std::memory_order_seq_cst);
    wake();
}

void CaptureRing::push(const void* bytes, std::uint64_t size) noexcept {
    // Once a block came in another layout, the ones after it are in that layout too:
    // converted as this pass's format they would be noise.
    if (layout_changed.load(std::memory_order_relaxed)) return;
    if (size == 0) return;
    // Part of a frame: the frames are no longer the size the pass was built for (the
    // system changed the format before the next check could see it).
    if (size % frame_bytes != 0) {
        mark_layout_changed();
        return;
    }

    const std::uint64_t w = write_position.load(std::memory_order_relaxed);
    const std::uint64_t r = read_position.load(std::memory_order_acquire);
    // A refused block is dropped whole: a partial copy would leave a gap the reader could
    // not see.
    if (bytes == nullptr || size > kCapacity || w - r + size > kCapacity) {
        overflow.store(true, std::memory_order_seq_cst);
        wake();
        return;
    }
    const std::uint64_t offset = w % kCapacity;
    const std::uint64_t first = std::min(size, kCapacity - offset);
    const auto* from = static_cast<const std::uint8_t*>(bytes);
    std::memcpy(data + offset, from, first);
    std::memcpy(data, from + first, size - first);
    // Both seq_cst: either the consumer's look at the positions comes after this store
    // and it finds the block, or its flag is set before this exchange and it is woken.
    write_position.store(w + size, std::memory_order_seq_cst);
    wake();
}

std::uint32_t CaptureRing::take(void* out, std::uint32_t max_frames) noexcept {
    const std::uint64_t r = read_position.load(std::memory_order_relaxed);
    const std::uint64_t w = write_position.load(std::memory_order_acquire);
    const std::uint64_t frames = std::min<std::uint64_t>((w - r) / frame_bytes, max_frames);
    if (frames == 0) return 0;
    const std::uint64_t size = frames * frame_bytes;
    const std::uint64_t offset = r % kCapacity;
    const std::uint64_t first = std::min(size, kCapacity - offset);
    auto* to = static_cast<std::uint8_t*>(out);
    std::memcpy(to, data + offset, first);
    std::memcpy(to + first, data, size - first);
    read_position.store(r + size, std::memory_order_release);
    return static_cast<std::uint32_t>(frames);
}

void CaptureRing::wait_for_frames(std::chrono::nanoseconds bound) noexcept {
    const auto nothing_to_do = [this] {
        const std::uint64_t w = write_position.load(std::memory_order_seq_cst);
        const std::uint64_t r = read_position.load(std::memory_order_relaxed);
        return w - r < frame_bytes && !overflow.load(std::memory_order_seq_cst) &&
               !layout_changed.load(std::memory_order_seq_cst);
    };
    if (!wakeup) {
        if (nothing_to_do()) std::this_thread::sleep_for(bound);
        return;
    }
    consumer_waiting.store(true, std::memory_order_seq_cst);
    // A block stored before the flag was seen is not signalled: look before sleeping.
    if (nothing_to_do()) wakeup->wait(bound);
    // Taken back, so that a producer that comes later does not signal a wait that is
    // over. One that took it first has signalled, or is about to: that signal ends the
    // next wait at once, which costs one empty pass and nothing else.
    consumer_waiting.store(false, std::memory_order_seq_cst);
}

}  // namespace tavrel_audio
