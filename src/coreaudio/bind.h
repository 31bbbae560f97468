// Pointing an output audio queue at one device, by UID, and proving that it took.
#pragma once

#include <string>

#include "platform/api/AudioToolbox.h"

namespace tavrel_mac {

// Sets the queue's current device to `uid` and reads it back. Throws "invalid_uid"
// when `uid` is not valid UTF-8, "unbound_queue" when the queue then reports no device,
// "queue_bound_to_wrong_device" when it reports another UID (or one too long to read
// back), and "CoreAudio error <status>" when either property call fails. The queue
// stays the caller's: nothing here starts, stops or disposes of it.
void bind(AudioQueueRef queue, const std::string& uid);

// What the queue's current device is, compared with `uid` byte for byte (its UTF-8
// text read back into 4096 bytes; one that does not fit counts as another device).
// Throws "CoreAudio error <status>" when the property cannot be read.
enum class QueueDevice { unset, other, same };
QueueDevice queue_device(AudioQueueRef queue, const std::string& uid);

}  // namespace tavrel_mac
