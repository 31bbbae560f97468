// Runs one capture pass in-process on a thread of its own, its audio into a pipe that
// the test reads, so a test can watch the pass and change the world under it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "src/capture/capture_session.h"

namespace tavrel_audio {

class SessionRun {
public:
    SessionRun(const Lifetime& lifetime, std::vector<AudioObjectID> processes, const char* reason)
        : processes_(std::move(processes)) {
        if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe");
        thread_ = std::thread([this, &lifetime, reason] {
            try {
                result_ = capture_session(lifetime, processes_, reason, ring_, fds_[1]);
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
        ::close(fds_[1]);
    }
    SessionRun(const SessionRun&) = delete;
    SessionRun& operator=(const SessionRun&) = delete;

    // Reads output until `samples` 16-bit samples came, the pass ended or the time passed.
    std::vector<std::int16_t> read(std::size_t samples, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (bytes_.size() < 2 * samples && std::chrono::steady_clock::now() < deadline && !done_.load()) pump(20);
        const std::size_t whole = std::min(bytes_.size(), 2 * samples) / 2;
        std::vector<std::int16_t> out(whole);
        std::memcpy(out.data(), bytes_.data(), 2 * whole);
        bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(2 * whole));
        return out;
    }

    // How the pass ended: its reason or its error; "running" when it did not end in time.
    // Output is read (and dropped) meanwhile, so the pass never waits for the test.
    std::string outcome(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done_.load() && std::chrono::steady_clock::now() < deadline) {
            pump(10);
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

    void close_reader() {
        if (fds_[0] >= 0) ::close(fds_[0]);
        fds_[0] = -1;
    }

private:
    void pump(int milliseconds) {
        if (fds_[0] < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
            return;
        }
        pollfd in{fds_[0], POLLIN, 0};
        if (::poll(&in, 1, milliseconds) <= 0) return;
        char chunk[8192];
        const ssize_t got = ::read(fds_[0], chunk, sizeof chunk);
        if (got > 0) bytes_.insert(bytes_.end(), chunk, chunk + got);
    }

    std::vector<AudioObjectID> processes_;
    std::unique_ptr<CaptureRing> ring_ = std::make_unique<CaptureRing>();
    int fds_[2] = {-1, -1};
    std::vector<char> bytes_;
    std::string result_;  // written by the pass's thread before done_, read after
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace tavrel_audio
