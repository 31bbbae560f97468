// The capture wake-up on Linux: an eventfd. Its write adds to a counter in the kernel
// and wakes a reader, without a lock a waiter could hold, so PipeWire's real-time data
// thread may give it; PipeWire wakes the nodes of its own graph the same way.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <new>

#include "src/system/wakeup.h"

namespace tavrel_audio::system {

namespace {

class EventWakeup final : public Wakeup {
public:
    explicit EventWakeup(int fd) : fd_(fd) {}
    ~EventWakeup() override { close(fd_); }
    EventWakeup(const EventWakeup&) = delete;
    EventWakeup& operator=(const EventWakeup&) = delete;

    void signal() noexcept override {
        const std::uint64_t one = 1;
        (void)!write(fd_, &one, sizeof one);
    }

    void wait(std::chrono::nanoseconds bound) noexcept override {
        const auto until = std::chrono::steady_clock::now() + bound;
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() < 0) return;
            pollfd fd{fd_, POLLIN, 0};
            const int ready = poll(&fd, 1, static_cast<int>(left.count()));
            if (ready > 0) {
                // Takes every signal given so far: one wait ends for all of them, as a
                // semaphore taken once per wait would after the consumer drained.
                std::uint64_t count = 0;
                (void)!read(fd_, &count, sizeof count);
                return;
            }
            if (ready == 0 || errno != EINTR) return;
        }
    }

private:
    int fd_;
};

}  // namespace

std::unique_ptr<Wakeup> make_wakeup() {
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return nullptr;
    std::unique_ptr<Wakeup> wakeup(new (std::nothrow) EventWakeup(fd));
    if (!wakeup) close(fd);
    return wakeup;
}

}  // namespace tavrel_audio::system
