// Stand-in internals: audio objects that live in this process (process taps and
// aggregate devices a process made) answer their own properties; everything else is
// answered from the world.
#pragma once

#include <memory>

#include "platform/api/CoreAudio.h"

namespace sim {

class LocalObject {
public:
    virtual ~LocalObject() = default;
    // Same contract as AudioObjectGetPropertyDataSize / AudioObjectGetPropertyData.
    virtual OSStatus data_size(const AudioObjectPropertyAddress& address, UInt32* size) = 0;
    virtual OSStatus data(const AudioObjectPropertyAddress& address, UInt32* size, void* out) = 0;
    // Same contract as AudioObjectSetPropertyData; nothing is settable unless said.
    virtual OSStatus set_data(const AudioObjectPropertyAddress&, UInt32, const void*) {
        return kAudioHardwareUnknownPropertyError;
    }
};

void register_local_object(AudioObjectID id, std::shared_ptr<LocalObject> object);
void unregister_local_object(AudioObjectID id);
std::shared_ptr<LocalObject> find_local_object(AudioObjectID id);

// Calls every listener block added for `selector` of `object` (in any scope), on this
// thread, with that one address, before it returns. A block removed before the call
// began is not called; a removal waits for a call in progress.
void notify_listeners(AudioObjectID object, AudioObjectPropertySelector selector) noexcept;

}  // namespace sim
