#include "src/capture/capture_ring.h"

#include <algorithm>
#include <cstring>

namespace tavrel_audio {

void CaptureRing::reset(std::uint32_t bytes_per_frame) {
    std::memset(data, 0, sizeof data);
    write_position.store(0, std::memory_order_relaxed);
    read_position.store(0, std::memory_order_relaxed);
    overflow.store(false, std::memory_order_seq_cst);
    layout_changed.store(false, std::memory_order_seq_cst);
    cycles.store(0, std::memory_order_relaxed);
    frame_bytes = bytes_per_frame;
}

OSStatus input_callback(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input, const AudioTimeStamp*,
                        AudioBufferList*, const AudioTimeStamp*, void* client) noexcept {
    auto& ring = *static_cast<CaptureRing*>(client);
    // The only writer: a load and a store, no read-modify-write needed.
    ring.cycles.store(ring.cycles.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    // Once a block came in another layout, the ones after it are in that layout too:
    // converted as this pass's format they would be noise.
    if (ring.layout_changed.load(std::memory_order_relaxed)) return noErr;
    if (input == nullptr || input->mNumberBuffers == 0) return noErr;
    // The aggregate device hands over one buffer per stream, and the pass was built for
    // one stream of whole frames (the mono tap). Two buffers mean the device's streams
    // changed, a change of format a rebuild reads afresh; it is not a lack of room.
    if (input->mNumberBuffers > 1) {
        ring.layout_changed.store(true, std::memory_order_seq_cst);
        return noErr;
    }
    const AudioBuffer& buffer = input->mBuffers[0];
    const std::uint64_t size = buffer.mDataByteSize;
    if (size == 0) return noErr;
    // Part of a frame: the frames are no longer the size the pass was built for (the
    // system changed the format before the next check could see it).
    if (size % ring.frame_bytes != 0) {
        ring.layout_changed.store(true, std::memory_order_seq_cst);
        return noErr;
    }

    const std::uint64_t w = ring.write_position.load(std::memory_order_relaxed);
    const std::uint64_t r = ring.read_position.load(std::memory_order_acquire);
    // A refused block is dropped whole: a partial copy would leave a gap the reader could
    // not see.
    if (buffer.mData == nullptr || size > CaptureRing::kCapacity || w - r + size > CaptureRing::kCapacity) {
        ring.overflow.store(true, std::memory_order_seq_cst);
        return noErr;
    }
    const std::uint64_t offset = w % CaptureRing::kCapacity;
    const std::uint64_t first = std::min(size, CaptureRing::kCapacity - offset);
    const auto* bytes = static_cast<const std::uint8_t*>(buffer.mData);
    std::memcpy(ring.data + offset, bytes, first);
    std::memcpy(ring.data, bytes + first, size - first);
    ring.write_position.store(w + size, std::memory_order_release);
    return noErr;
}

std::uint32_t take_frames(CaptureRing& ring, void* out, std::uint32_t max_frames) noexcept {
    const std::uint64_t r = ring.read_position.load(std::memory_order_relaxed);
    const std::uint64_t w = ring.write_position.load(std::memory_order_acquire);
    const std::uint64_t frames = std::min<std::uint64_t>((w - r) / ring.frame_bytes, max_frames);
    if (frames == 0) return 0;
    const std::uint64_t size = frames * ring.frame_bytes;
    const std::uint64_t offset = r % CaptureRing::kCapacity;
    const std::uint64_t first = std::min(size, CaptureRing::kCapacity - offset);
    auto* bytes = static_cast<std::uint8_t*>(out);
    std::memcpy(bytes, ring.data + offset, first);
    std::memcpy(bytes + first, ring.data, size - first);
    ring.read_position.store(r + size, std::memory_order_release);
    return static_cast<std::uint32_t>(frames);
}

}  // namespace tavrel_audio
