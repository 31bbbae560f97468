// The dynamic loader: on a Mac the system's own, paths as they are.
#include "platform/api/dlfcn.h"

namespace mac {

void* dlopen(const char* path, int mode) { return ::dlopen(path, mode); }

void* dlsym(void* handle, const char* symbol) { return ::dlsym(handle, symbol); }

}  // namespace mac
