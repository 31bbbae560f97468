// Runs one capture pass in-process on a thread of its own, its audio into a pipe that
// the test reads, so a test can watch the pass and change the world under it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "src/capture/capture_session.h"
#include "tests/support/deadline.h"
#include "tests/support/pipes.h"

namespace tavrel_audio {

class SessionRun {
public:
    SessionRun(const Lifetime& lifetime, std::vector<system::AudioKey> processes, const char* reason)
        : processes_(std::move(processes)) {
        thread_ = std::thread([this, &lifetime, reason] {
            try {
                result_ = capture_session(lifetime, processes_, reason, ring_, pipe_.write_end());
            } catch (const std::exception& error) {
                result_ = error.what();
            }
            done_.store(true);
        });
    }
    ~SessionRun() {
        // A pass still running ends when its output goes away.
        close_reader();
        thread_.join();
    }
    SessionRun(const SessionRun&) = delete;
    SessionRun& operator=(const SessionRun&) = delete;

    // Reads output until `samples` 16-bit samples came, the pass ended or the time passed.
    std::vector<std::int16_t> read(std::size_t samples, std::chrono::milliseconds timeout) {
        const test_support::Deadline deadline(timeout);
        while (bytes_.size() < 2 * samples && !deadline.passed() && !done_.load())
            bytes_ += pipe_.reader().some(8192, std::chrono::milliseconds(20));
        const std::size_t whole = std::min(bytes_.size(), 2 * samples) / 2;
        std::vector<std::int16_t> out(whole);
        if (whole > 0) std::memcpy(out.data(), bytes_.data(), 2 * whole);
        bytes_.erase(0, 2 * whole);
        return out;
    }

    // How the pass ended: its reason or its error; "running" when it did not end in time.
    // Output is read (and dropped) meanwhile, so the pass never waits for the test.
    std::string outcome(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        const test_support::Deadline deadline(timeout);
        while (!done_.load() && !deadline.passed()) {
            pipe_.reader().some(8192, std::chrono::milliseconds(10));
            bytes_.clear();
        }
        if (!done_.load()) return "running";
        thread_.join();
        thread_ = std::thread([] {});
        return result_;
    }

    // The ring the pass wrote into; empty when the pass had to give it up. Read only
    // after outcome() has seen the pass end.
    const std::unique_ptr<CaptureRing>& ring() const { return ring_; }

    void close_reader() { pipe_.close_read(); }

private:
    std::vector<system::AudioKey> processes_;
    std::unique_ptr<CaptureRing> ring_ = std::make_unique<CaptureRing>();
    test_support::Pipe pipe_;  // the pass writes into it, the test reads
    std::string bytes_;
    std::string result_;  // written by the pass's thread before done_, read after
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace tavrel_audio
