#include "platform/sim/objects.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "platform/sim/guarded.h"

namespace sim {

namespace {
std::mutex objects_mutex;
std::map<AudioObjectID, std::shared_ptr<LocalObject>>& objects() {
    static std::map<AudioObjectID, std::shared_ptr<LocalObject>> all;
    return all;
}
}  // namespace

void register_local_object(AudioObjectID id, std::shared_ptr<LocalObject> object) {
    std::lock_guard<std::mutex> guard(objects_mutex);
    objects()[id] = std::move(object);
}

void unregister_local_object(AudioObjectID id) {
    std::shared_ptr<LocalObject> gone;
    {
        std::lock_guard<std::mutex> guard(objects_mutex);
        auto it = objects().find(id);
        if (it == objects().end()) return;
        gone = std::move(it->second);
        objects().erase(it);
    }
    // `gone` is destroyed here, outside the lock.
}

std::shared_ptr<LocalObject> find_local_object(AudioObjectID id) {
    std::lock_guard<std::mutex> guard(objects_mutex);
    auto it = objects().find(id);
    return it == objects().end() ? nullptr : it->second;
}

namespace {

struct Listener {
    AudioObjectID object;
    AudioObjectPropertyAddress address;
    std::shared_ptr<mac::PropertyListenerBlock::Impl> block;
};

// Held while blocks are called, so that a removal never returns while its block runs.
std::mutex& listeners_mutex = *new std::mutex;
std::vector<Listener>& listeners = *new std::vector<Listener>;

}  // namespace

}  // namespace sim

namespace mac {

struct PropertyListenerBlock::Impl {
    AudioObjectPropertyListenerFunction function;
};

PropertyListenerBlock PropertyListenerBlock::make(AudioObjectPropertyListenerFunction function) {
    auto impl = std::make_shared<Impl>();
    impl->function = std::move(function);
    return PropertyListenerBlock(std::move(impl));
}

OSStatus AudioObjectAddPropertyListenerBlock(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                             const PropertyListenerBlock& inListener) {
    if (inAddress == nullptr || !inListener) return kAudio_ParamError;
    if (inObjectID == kAudioObjectUnknown) return kAudioHardwareBadObjectError;
    return sim::guarded([&]() -> OSStatus {
        std::lock_guard<std::mutex> guard(sim::listeners_mutex);
        sim::listeners.push_back({inObjectID, *inAddress, inListener.impl()});
        return kAudioHardwareNoError;
    });
}

OSStatus AudioObjectRemovePropertyListenerBlock(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                                const PropertyListenerBlock& inListener) {
    if (inAddress == nullptr || !inListener) return kAudio_ParamError;
    return sim::guarded([&]() -> OSStatus {
        std::lock_guard<std::mutex> guard(sim::listeners_mutex);
        const auto found = std::find_if(sim::listeners.begin(), sim::listeners.end(), [&](const sim::Listener& l) {
            return l.object == inObjectID && l.address.mSelector == inAddress->mSelector &&
                   l.address.mScope == inAddress->mScope && l.address.mElement == inAddress->mElement &&
                   l.block == inListener.impl();
        });
        if (found == sim::listeners.end()) return kAudioHardwareIllegalOperationError;
        sim::listeners.erase(found);
        return kAudioHardwareNoError;
    });
}

}  // namespace mac

namespace sim {

void notify_listeners(AudioObjectID object, AudioObjectPropertySelector selector) noexcept {
    try {
        std::lock_guard<std::mutex> guard(listeners_mutex);
        for (const Listener& listener : listeners) {
            if (listener.object != object || listener.address.mSelector != selector) continue;
            listener.block->function(1, &listener.address);
        }
    } catch (...) {
        // A listener that throws is the listener's fault; the others have been called.
    }
}

}  // namespace sim
