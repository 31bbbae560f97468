// Time bounds for everything a test waits for.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>

namespace test_support {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The moment a wait gives up.
class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds timeout) : at_(Clock::now() + timeout) {}

    bool passed() const { return Clock::now() >= at_; }
    // What is left in whole milliseconds, 0 once passed: a timeout for poll(2).
    int left_ms() const {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at_ - Clock::now()).count();
        return static_cast<int>(std::clamp<decltype(left)>(left, 0, 1 << 30));
    }

private:
    Clock::time_point at_;
};

// Checks `done` every `interval` until it holds; false when `timeout` passed first.
template <class Predicate>
bool wait_until(Predicate done, std::chrono::milliseconds timeout, std::chrono::milliseconds interval = 1ms) {
    const Deadline deadline(timeout);
    while (!done()) {
        if (deadline.passed()) return false;
        std::this_thread::sleep_for(interval);
    }
    return true;
}

// The steady clock in nanoseconds since its epoch, the time base of the world's audio
// sources and of dispatch times.
inline std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

}  // namespace test_support
