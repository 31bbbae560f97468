// The dynamic loader, for frameworks the tool loads by their absolute path on a Mac.
// On a Mac these are the system's dlopen and dlsym; the stand-in resolves the path
// inside the simulated system.
#pragma once

#include <dlfcn.h>

namespace mac {
void* dlopen(const char* path, int mode);
void* dlsym(void* handle, const char* symbol);
}  // namespace mac
