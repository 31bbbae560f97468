/*
 * Marks a buffer's frame as played once the audio queue returns it.
 */
#include "src/coreaudio/playback_io.h"

namespace tavrel_mac {

void output_callback(void*, AudioQueueRef, AudioQueueBufferRef buffer) noexcept {
    static_cast<PlaybackFrame*>(buffer->mUserData)->played.store(true, std::memory_order_release);
}

}  // namespace tavrel_mac
