// The capture wake-up on a Mac: a dispatch semaphore. Its signal is an atomic increment,
// and a kernel semaphore signal only when a thread waits on it; it takes no lock, so the
// aggregate device's real-time I/O thread may give it.
#include <chrono>
#include <memory>
#include <new>

#include "platform/api/dispatch.h"
#include "src/system/wakeup.h"

namespace tavrel_audio::system {

namespace {

class SemaphoreWakeup final : public Wakeup {
public:
    explicit SemaphoreWakeup(dispatch_semaphore_t semaphore) : semaphore_(semaphore) {}
    ~SemaphoreWakeup() override { dispatch_release(semaphore_); }
    SemaphoreWakeup(const SemaphoreWakeup&) = delete;
    SemaphoreWakeup& operator=(const SemaphoreWakeup&) = delete;

    void signal() noexcept override { (void)dispatch_semaphore_signal(semaphore_); }

    void wait(std::chrono::nanoseconds bound) noexcept override {
        (void)dispatch_semaphore_wait(semaphore_, dispatch_time(DISPATCH_TIME_NOW, bound.count()));
    }

private:
    dispatch_semaphore_t semaphore_;
};

}  // namespace

std::unique_ptr<Wakeup> make_wakeup() {
    const dispatch_semaphore_t semaphore = dispatch_semaphore_create(0);
    if (semaphore == nullptr) return nullptr;
    std::unique_ptr<Wakeup> wakeup(new (std::nothrow) SemaphoreWakeup(semaphore));
    if (!wakeup) dispatch_release(semaphore);
    return wakeup;
}

}  // namespace tavrel_audio::system
