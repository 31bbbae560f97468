// The dynamic loader. Absolute paths name files of the simulated Mac and are looked
// up inside the world; what is found there is loaded by the real loader.
#include "platform/api/dlfcn.h"

#include <string>

#include "platform/sim/world/world.h"

namespace mac {

void* dlopen(const char* path, int mode) {
    if (path == nullptr || path[0] != '/') return ::dlopen(path, mode);
    std::string resolved;
    try {
        resolved = world::resolve(path).string();
    } catch (const std::exception&) {
        return nullptr;
    }
    return ::dlopen(resolved.c_str(), mode);
}

void* dlsym(void* handle, const char* symbol) { return ::dlsym(handle, symbol); }

}  // namespace mac
