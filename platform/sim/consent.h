// Stand-in internals: the audio-capture consent as Core Audio applies it in a process.
//
// On a Mac, a process without the audio-capture permission can still make a tap, an
// aggregate device and an I/O procedure, and start it; every buffer it gets holds
// zeros. While the decision is still open, the first I/O procedure a process creates
// shows the consent prompt and blocks until the user answers, for up to about a minute;
// when nobody answers, the call fails and Core Audio keeps failing in that process.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/api/CoreAudio.h"

namespace sim {

// How long an unanswered prompt blocks the I/O procedure creation that showed it.
inline constexpr std::chrono::seconds kConsentPromptTimeout{60};
// What that creation returns then, and every later creation of a tap, aggregate device
// or I/O procedure in the process: Core Audio has stopped answering it.
inline constexpr OSStatus kConsentPromptTimedOut = kAudioHardwareUnspecifiedError;

// Called by every I/O procedure creation before it registers anything. The first one in
// the process consults the world's decision; when it is open it shows the prompt (counted
// as a request), waits the world's prompt delay, then records the world's answer as the
// decision, or keeps waiting for one until the timeout. Later calls never prompt.
// Returns noErr, or kConsentPromptTimedOut. Throws when the world cannot be read.
OSStatus consent_for_io_proc();

// True once a prompt has timed out in this process.
bool audio_system_unresponsive() noexcept;

// Makes this process one that has never created an I/O procedure, as a new process is.
// For tests that run many simulated processes in one.
void forget_consent_prompt();

// The permission as a running I/O procedure sees it. It is read from the world when
// started and then every kRefresh by a thread of its own, and handed to the I/O thread
// through an atomic: the I/O thread never reads the world. A change of the decision
// therefore reaches the delivered audio within kRefresh.
class PermissionWatch {
public:
    static constexpr std::chrono::milliseconds kRefresh{100};

    PermissionWatch() = default;
    ~PermissionWatch() { stop(); }
    PermissionWatch(const PermissionWatch&) = delete;
    PermissionWatch& operator=(const PermissionWatch&) = delete;

    // Reads the decision now and starts the thread; throws when the thread cannot start.
    void start();
    // Stops and joins the thread; the last value stays.
    void stop();
    // Any thread, real-time ones included.
    bool granted() const noexcept { return granted_.load(std::memory_order_relaxed); }

private:
    void run();

    std::atomic<bool> granted_{false};  // written by start and the watcher, read by the I/O thread
    std::mutex mutex_;                  // guards stopping_
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace sim
