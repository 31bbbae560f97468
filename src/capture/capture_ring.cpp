#include "src/capture/capture_ring.h"

#include <algorithm>
#include <cstring>

namespace tavrel_audio {

void CaptureRing::reset(std::uint32_t bytes_per_frame) {
    std::memset(data, 0, sizeof data);
    write_position.store(0, std::memory_order_relaxed);
    read_position.store(0, std::memory_order_relaxed);
    overflow.store(false, std::memory_order_seq_cst);
    frame_bytes = bytes_per_frame;
}

OSStatus input_callback(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input, const AudioTimeStamp*,
                        AudioBufferList*, const AudioTimeStamp*, void* client) noexcept {
    auto& ring = *static_cast<CaptureRing*>(client);
    if (input == nullptr || input->mNumberBuffers == 0) return noErr;
    if (input->mNumberBuffers > 1) {
        ring.overflow.store(true, std::memory_order_seq_cst);
        return noErr;
    }
    const AudioBuffer& buffer = input->mBuffers[0];
    const std::uint64_t size = buffer.mDataByteSize;
    if (size == 0) return noErr;

    const std::uint64_t w = ring.write_position.load(std::memory_order_relaxed);
    const std::uint64_t r = ring.read_position.load(std::memory_order_acquire);
    // A refused block is dropped whole: a partial copy would tear a frame or leave a gap
    // the reader could not see.
    if (buffer.mData == nullptr || size % ring.frame_bytes != 0 || size > CaptureRing::kCapacity ||
        w - r + size > CaptureRing::kCapacity) {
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
