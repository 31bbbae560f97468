#include "tests/support/live_objects.h"

namespace test_support {

std::vector<world::LiveObject> live(const std::string& kind, pid_t owner) {
    std::vector<world::LiveObject> found;
    for (const world::LiveObject& object : world::live_objects())
        if (object.owner == owner && object.kind == kind) found.push_back(object);
    return found;
}

std::string held_by(pid_t owner) {
    std::string held;
    for (const auto& list : {world::live_objects(), world::left_at_exit()}) {
        for (const world::LiveObject& object : list) {
            if (object.owner != owner) continue;
            if (!held.empty()) held += ", ";
            held += object.kind + " " + std::to_string(object.id);
        }
    }
    return held;
}

}  // namespace test_support
