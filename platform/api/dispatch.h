// libdispatch semaphores and time.
#pragma once

#if defined(__APPLE__)
#include <dispatch/dispatch.h>
#else

#include <cstdint>

extern "C" {

using dispatch_time_t = std::uint64_t;
using dispatch_semaphore_t = struct dispatch_semaphore_s*;
// Only ever passed as null here: a listener block is then called directly, on a thread
// of the system's.
using dispatch_queue_t = struct dispatch_queue_s*;

constexpr dispatch_time_t DISPATCH_TIME_NOW = 0;
constexpr dispatch_time_t DISPATCH_TIME_FOREVER = ~0ULL;
constexpr std::int64_t NSEC_PER_SEC = 1000000000LL;

dispatch_time_t dispatch_time(dispatch_time_t when, std::int64_t delta);
// Null for a negative count. The caller holds one reference.
dispatch_semaphore_t dispatch_semaphore_create(long value);
// Non-zero when a waiter was woken.
long dispatch_semaphore_signal(dispatch_semaphore_t dsema);
// Zero on success, non-zero when the timeout passed first.
long dispatch_semaphore_wait(dispatch_semaphore_t dsema, dispatch_time_t timeout);
void dispatch_retain(dispatch_semaphore_t object);
void dispatch_release(dispatch_semaphore_t object);
}

#endif
