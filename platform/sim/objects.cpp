#include "platform/sim/objects.h"

#include <map>
#include <mutex>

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

}  // namespace sim
