// Dispatch semaphores and time, on the steady clock.
//
// A semaphore works as libdispatch's does (swift-corelibs-libdispatch src/semaphore.c): a
// signed count taken and given with atomic operations, and a kernel semaphore only for
// the threads that have to block. A signal with nobody waiting is one atomic increment; a
// signal that has a waiter to wake adds one sem_post, which takes no lock either (glibc's
// is an atomic increment and a futex wake). So a real-time thread may signal, as it may
// on a Mac, where the kernel semaphore is a Mach one.
#include "platform/api/dispatch.h"

#include <semaphore.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>
#include <new>

struct dispatch_semaphore_s {
    std::atomic<long> references{1};
    // Signals not yet taken; when negative, minus the number of threads blocked (or about
    // to block) on `kernel`.
    std::atomic<long> value{0};
    // Posted once for each thread that has to be woken.
    sem_t kernel;
};

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t now_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// The steady clock is CLOCK_MONOTONIC on Linux, so a deadline on it is one for sem_clockwait.
timespec monotonic(std::uint64_t ns) {
    const std::uint64_t limit = std::min<std::uint64_t>(ns, static_cast<std::uint64_t>(LLONG_MAX));
    return timespec{static_cast<time_t>(limit / 1000000000), static_cast<long>(limit % 1000000000)};
}

// Blocks until the kernel semaphore is posted; EINTR is no answer.
void take_kernel(dispatch_semaphore_t dsema) {
    while (sem_wait(&dsema->kernel) != 0 && errno == EINTR) {
    }
}

}  // namespace

extern "C" {

// A deadline in nanoseconds of the steady clock. DISPATCH_TIME_NOW (0) means now,
// DISPATCH_TIME_FOREVER never; sums that would reach either are pinned short of them.
dispatch_time_t dispatch_time(dispatch_time_t when, std::int64_t delta) {
    if (when == DISPATCH_TIME_FOREVER) return DISPATCH_TIME_FOREVER;
    const std::uint64_t base = when == DISPATCH_TIME_NOW ? now_ns() : when;
    if (delta >= 0) {
        const auto step = static_cast<std::uint64_t>(delta);
        if (step >= DISPATCH_TIME_FOREVER - base) return DISPATCH_TIME_FOREVER;
        return base + step;
    }
    const std::uint64_t back = static_cast<std::uint64_t>(-(delta + 1)) + 1;
    return back >= base ? 1 : base - back;
}

dispatch_semaphore_t dispatch_semaphore_create(long value) {
    if (value < 0) return nullptr;
    auto* semaphore = new (std::nothrow) dispatch_semaphore_s;
    if (semaphore == nullptr) return nullptr;
    if (sem_init(&semaphore->kernel, 0, 0) != 0) {
        delete semaphore;
        return nullptr;
    }
    semaphore->value.store(value, std::memory_order_relaxed);
    return semaphore;
}

long dispatch_semaphore_signal(dispatch_semaphore_t dsema) {
    if (dsema->value.fetch_add(1, std::memory_order_release) + 1 > 0) return 0;
    // A thread waits, or is about to: wake it. Once posted, the waiter may return and
    // drop its reference, so this call holds one of its own until it is done.
    dispatch_retain(dsema);
    (void)sem_post(&dsema->kernel);
    dispatch_release(dsema);
    return 1;
}

long dispatch_semaphore_wait(dispatch_semaphore_t dsema, dispatch_time_t timeout) {
    if (dsema->value.fetch_sub(1, std::memory_order_acquire) - 1 >= 0) return 0;
    if (timeout != DISPATCH_TIME_NOW && timeout != DISPATCH_TIME_FOREVER) {
        const timespec deadline = monotonic(timeout);
        int status;
        while ((status = sem_clockwait(&dsema->kernel, CLOCK_MONOTONIC, &deadline)) != 0 && errno == EINTR) {
        }
        if (status == 0) return 0;
    }
    if (timeout != DISPATCH_TIME_FOREVER) {
        // Gave up: take back the place in the count, unless a signal has already been
        // given for it, whose post is then taken below.
        long value = dsema->value.load(std::memory_order_relaxed);
        while (value < 0) {
            if (dsema->value.compare_exchange_weak(value, value + 1, std::memory_order_relaxed))
                return 49;  // KERN_OPERATION_TIMED_OUT, as libdispatch answers
        }
    }
    take_kernel(dsema);
    return 0;
}

void dispatch_retain(dispatch_semaphore_t object) { object->references.fetch_add(1, std::memory_order_relaxed); }

void dispatch_release(dispatch_semaphore_t object) {
    if (object->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        sem_destroy(&object->kernel);
        delete object;
    }
}

}  // extern "C"
