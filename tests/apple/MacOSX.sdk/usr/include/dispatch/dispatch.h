// Compile-check declarations (not Apple's header): the libdispatch calls the tool makes,
// as Apple's Dispatch documentation gives them. In Objective-C the dispatch objects are
// Objective-C objects (OS_OBJECT_USE_OBJC), whose dispatch_retain and dispatch_release
// ARC forbids; in C and C++ they are plain pointers and plain functions. The tool's
// C++ relies on the latter, which is why src/ is never built as Objective-C++.
#pragma once
#include <stdint.h>
#include <os/availability.h>
typedef uint64_t dispatch_time_t;
#define DISPATCH_TIME_NOW (0ull)
#define DISPATCH_TIME_FOREVER (~0ull)
#define NSEC_PER_SEC 1000000000ull
#define NSEC_PER_MSEC 1000000ull
#if defined(__OBJC__)
#define OS_OBJECT_USE_OBJC 1
#import <objc/NSObject.h>
@protocol OS_dispatch_object <NSObject>
@end
@protocol OS_dispatch_semaphore <OS_dispatch_object>
@end
@protocol OS_dispatch_queue <OS_dispatch_object>
@end
typedef NSObject<OS_dispatch_object>* dispatch_object_t;
typedef NSObject<OS_dispatch_semaphore>* dispatch_semaphore_t;
typedef NSObject<OS_dispatch_queue>* dispatch_queue_t;
#elif defined(__cplusplus)
#define OS_OBJECT_USE_OBJC 0
// C++ sees the object types as a small class hierarchy, so that any dispatch object
// converts to dispatch_object_t.
struct dispatch_object_s {};
struct dispatch_semaphore_s : dispatch_object_s {};
struct dispatch_queue_s : dispatch_object_s {};
typedef dispatch_object_s* dispatch_object_t;
typedef dispatch_semaphore_s* dispatch_semaphore_t;
typedef dispatch_queue_s* dispatch_queue_t;
#else
#define OS_OBJECT_USE_OBJC 0
typedef struct dispatch_object_s* dispatch_object_t;
typedef struct dispatch_semaphore_s* dispatch_semaphore_t;
typedef struct dispatch_queue_s* dispatch_queue_t;
#endif
#ifdef __cplusplus
extern "C" {
#endif
dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta) API_AVAILABLE(macos(10.6));
dispatch_semaphore_t dispatch_semaphore_create(long value) API_AVAILABLE(macos(10.6));
long dispatch_semaphore_signal(dispatch_semaphore_t dsema) API_AVAILABLE(macos(10.6));
long dispatch_semaphore_wait(dispatch_semaphore_t dsema, dispatch_time_t timeout) API_AVAILABLE(macos(10.6));
#if OS_OBJECT_USE_OBJC && __has_feature(objc_arc)
void dispatch_retain(dispatch_object_t object) __attribute__((unavailable("not available in automatic reference counting mode")));
void dispatch_release(dispatch_object_t object) __attribute__((unavailable("not available in automatic reference counting mode")));
#else
void dispatch_retain(dispatch_object_t object) API_AVAILABLE(macos(10.6));
void dispatch_release(dispatch_object_t object) API_AVAILABLE(macos(10.6));
#endif
#ifdef __cplusplus
}
#endif
