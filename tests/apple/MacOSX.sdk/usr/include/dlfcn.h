// Compile-check declarations (not Apple's header): <dlfcn.h> of POSIX.1-2017 with Darwin's
// mode bits and its RTLD_DEFAULT handle (dlopen(3), dlsym(3)).
#pragma once
#define RTLD_LAZY 0x1
#define RTLD_NOW 0x2
#define RTLD_LOCAL 0x4
#define RTLD_GLOBAL 0x8
#define RTLD_NOLOAD 0x10
#define RTLD_DEFAULT ((void*)-2)
#ifdef __cplusplus
extern "C" {
#endif
void* dlopen(const char* path, int mode);
void* dlsym(void* handle, const char* symbol);
int dlclose(void* handle);
char* dlerror(void);
#ifdef __cplusplus
}
#endif
