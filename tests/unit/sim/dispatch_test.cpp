// Dispatch semaphores and deadlines.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/api/dispatch.h"
#include "tests/support/deadline.h"

namespace {

using namespace std::chrono_literals;
using test_support::Clock;
using test_support::steady_ns;

TEST(Dispatch, TimeIsSteadyNowPlusDelta) {
    const std::int64_t before = steady_ns();
    const dispatch_time_t t = dispatch_time(DISPATCH_TIME_NOW, 120 * NSEC_PER_SEC);
    const std::int64_t after = steady_ns();
    EXPECT_GE(static_cast<std::int64_t>(t), before + 120 * NSEC_PER_SEC);
    EXPECT_LE(static_cast<std::int64_t>(t), after + 120 * NSEC_PER_SEC);

    EXPECT_EQ(dispatch_time(1000, 500), 1500u);
    EXPECT_EQ(dispatch_time(1000, -400), 600u);
    EXPECT_EQ(dispatch_time(DISPATCH_TIME_FOREVER, -5), DISPATCH_TIME_FOREVER);
    // Sums that overflow never wrap into the past, nor become "now".
    EXPECT_EQ(dispatch_time(DISPATCH_TIME_FOREVER - 10, 100), DISPATCH_TIME_FOREVER);
    EXPECT_EQ(dispatch_time(10, -100), 1u);
}

TEST(Dispatch, CountedSignalsAreTakenWithoutWaiting) {
    EXPECT_EQ(dispatch_semaphore_create(-1), nullptr);
    dispatch_semaphore_t s = dispatch_semaphore_create(2);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(dispatch_semaphore_wait(s, DISPATCH_TIME_NOW), 0);
    EXPECT_EQ(dispatch_semaphore_wait(s, DISPATCH_TIME_NOW), 0);
    EXPECT_NE(dispatch_semaphore_wait(s, DISPATCH_TIME_NOW), 0);
    EXPECT_EQ(dispatch_semaphore_signal(s), 0) << "no waiter to wake";
    EXPECT_EQ(dispatch_semaphore_wait(s, DISPATCH_TIME_NOW), 0);
    dispatch_release(s);
}

TEST(Dispatch, WaitEndsAtTheDeadlineWithoutASignal) {
    dispatch_semaphore_t s = dispatch_semaphore_create(0);
    const auto start = Clock::now();
    EXPECT_NE(dispatch_semaphore_wait(s, dispatch_time(DISPATCH_TIME_NOW, 50 * 1000000LL)), 0);
    EXPECT_GE(Clock::now() - start, 50ms);
    // A timed-out wait leaves no debt: the next signal is there to take.
    dispatch_semaphore_signal(s);
    EXPECT_EQ(dispatch_semaphore_wait(s, DISPATCH_TIME_NOW), 0);
    dispatch_release(s);
}

TEST(Dispatch, SignalFromAnotherThreadWakesAWaiterThatOutlivesTheCreatorsReference) {
    dispatch_semaphore_t s = dispatch_semaphore_create(0);
    dispatch_retain(s);  // the signalling thread's reference
    bool written = false;
    std::thread signaller([s, &written] {
        std::this_thread::sleep_for(20ms);
        written = true;  // published by the signal
        dispatch_semaphore_signal(s);
        dispatch_release(s);
    });
    EXPECT_EQ(dispatch_semaphore_wait(s, DISPATCH_TIME_FOREVER), 0);
    EXPECT_TRUE(written);
    dispatch_release(s);  // the last reference may be either thread's
    signaller.join();
}

TEST(Dispatch, ManySignalsFromManyThreadsAreEachTakenOnce) {
    dispatch_semaphore_t s = dispatch_semaphore_create(0);
    constexpr int kThreads = 4;
    constexpr int kEach = 250;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([s] {
            for (int i = 0; i < kEach; ++i) dispatch_semaphore_signal(s);
        });
    for (int i = 0; i < kThreads * kEach; ++i)
        ASSERT_EQ(dispatch_semaphore_wait(s, dispatch_time(DISPATCH_TIME_NOW, 10 * NSEC_PER_SEC)), 0) << i;
    for (auto& thread : threads) thread.join();
    EXPECT_NE(dispatch_semaphore_wait(s, DISPATCH_TIME_NOW), 0);
    dispatch_release(s);
}

}  // namespace
