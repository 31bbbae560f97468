// Dispatch semaphores and time, on the steady clock.
#include "platform/api/dispatch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <new>

struct dispatch_semaphore_s {
    std::atomic<long> references{1};
    std::mutex mutex;
    std::condition_variable available;
    long value = 0;    // guarded by mutex: signals not yet taken by a waiter
    long waiters = 0;  // guarded by mutex: threads blocked in wait
};

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t now_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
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
    if (semaphore != nullptr) semaphore->value = value;
    return semaphore;
}

long dispatch_semaphore_signal(dispatch_semaphore_t dsema) {
    std::lock_guard<std::mutex> guard(dsema->mutex);
    ++dsema->value;
    if (dsema->waiters == 0) return 0;
    dsema->available.notify_one();
    return 1;
}

long dispatch_semaphore_wait(dispatch_semaphore_t dsema, dispatch_time_t timeout) {
    std::unique_lock<std::mutex> lock(dsema->mutex);
    const auto ready = [dsema] { return dsema->value > 0; };
    ++dsema->waiters;
    bool taken = true;
    if (timeout == DISPATCH_TIME_FOREVER) {
        dsema->available.wait(lock, ready);
    } else {
        const std::uint64_t deadline = timeout == DISPATCH_TIME_NOW ? now_ns() : timeout;
        const auto limit = std::min<std::uint64_t>(deadline, std::numeric_limits<std::int64_t>::max());
        taken = dsema->available.wait_until(
            lock, Clock::time_point(std::chrono::nanoseconds(static_cast<std::int64_t>(limit))), ready);
    }
    --dsema->waiters;
    if (!taken) return 49;  // KERN_OPERATION_TIMED_OUT, as libdispatch answers
    --dsema->value;
    return 0;
}

void dispatch_retain(dispatch_semaphore_t object) { object->references.fetch_add(1, std::memory_order_relaxed); }

void dispatch_release(dispatch_semaphore_t object) {
    if (object->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete object;
}

}  // extern "C"
