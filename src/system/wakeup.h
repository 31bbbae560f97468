// How the platform's audio thread tells the main thread that a block has arrived.
#pragma once

#include <chrono>
#include <memory>

namespace tavrel_audio::system {

// A wake-up that a real-time thread may signal: no allocation, no lock a waiter can hold,
// at most one system call (a dispatch semaphore on a Mac, an eventfd on Linux).
class Wakeup {
public:
    virtual ~Wakeup() = default;

    // Wakes the thread waiting in wait(), or the next one to wait. Real-time safe.
    virtual void signal() noexcept = 0;

    // Returns once signalled (a signal given while nobody waited counts) or once `bound`
    // has passed, whichever comes first. Main thread only.
    virtual void wait(std::chrono::nanoseconds bound) noexcept = 0;
};

// A new wake-up; null when the system cannot make one, and the waits then sleep their
// whole bound instead.
std::unique_ptr<Wakeup> make_wakeup();

}  // namespace tavrel_audio::system
