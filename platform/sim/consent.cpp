#include "platform/sim/consent.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>

#include "platform/sim/thread_name.h"
#include "platform/sim/world/world.h"

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;

// How often a shown prompt looks for the simulated user's answer.
constexpr std::chrono::milliseconds kAnswerPoll{20};

struct PromptState {
    std::mutex mutex;  // held for the whole prompt: a second creation waits for the same answer
    bool consulted = false;
    std::atomic<bool> unresponsive{false};
};

// Never destroyed: a creation on another thread may still be waiting while the program exits.
PromptState& prompt_state() {
    static auto* state = new PromptState;
    return *state;
}

bool decided(const world::Privacy& privacy) { return privacy.status == "granted" || privacy.status == "denied"; }
bool answered(const world::Privacy& privacy) { return privacy.answer == "allow" || privacy.answer == "deny"; }

// The user's answer, once there is one, recorded as the decision.
bool take_answer() {
    if (!answered(world::privacy())) return false;
    world::Lock lock;
    world::Privacy privacy = world::privacy();
    if (!answered(privacy)) return false;
    privacy.status = privacy.answer == "allow" ? "granted" : "denied";
    world::save_privacy(privacy);
    return true;
}

}  // namespace

OSStatus consent_for_io_proc() {
    PromptState& state = prompt_state();
    std::lock_guard<std::mutex> guard(state.mutex);
    if (state.unresponsive.load()) return kConsentPromptTimedOut;
    if (state.consulted) return kAudioHardwareNoError;
    state.consulted = true;

    std::chrono::milliseconds delay{0};
    {
        world::Lock lock;
        world::Privacy privacy = world::privacy();
        if (decided(privacy)) return kAudioHardwareNoError;
        ++privacy.requests;  // the prompt is on screen
        world::save_privacy(privacy);
        delay = std::chrono::milliseconds(std::max(privacy.prompt_delay_ms, 0));
    }
    const auto shown = Clock::now();
    const auto deadline = shown + kConsentPromptTimeout;
    std::this_thread::sleep_until(std::min(shown + delay, deadline));
    // The user may answer late: the answer is looked for until the prompt gives up.
    while (Clock::now() < deadline) {
        if (take_answer()) return kAudioHardwareNoError;
        std::this_thread::sleep_until(std::min(Clock::now() + kAnswerPoll, deadline));
    }
    state.unresponsive.store(true);
    return kConsentPromptTimedOut;
}

bool audio_system_unresponsive() noexcept { return prompt_state().unresponsive.load(); }

void forget_consent_prompt() {
    PromptState& state = prompt_state();
    std::lock_guard<std::mutex> guard(state.mutex);
    state.consulted = false;
    state.unresponsive.store(false);
}

namespace {

bool granted_in_world() noexcept {
    try {
        return world::privacy().status == "granted";
    } catch (const std::exception&) {
        return false;  // a decision that cannot be read is no grant
    }
}

}  // namespace

void PermissionWatch::start() {
    stop();
    granted_.store(granted_in_world(), std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = false;
    }
    thread_ = std::thread(&PermissionWatch::run, this);
}

void PermissionWatch::stop() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void PermissionWatch::run() {
    name_this_thread("sim.tcc-watch");
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, kRefresh, [this] { return stopping_; })) {
        lock.unlock();
        granted_.store(granted_in_world(), std::memory_order_relaxed);
        lock.lock();
    }
}

}  // namespace sim
