// The stand-in privacy framework: a shared library that macsim places at the
// framework's path in a world, and that the tool loads at run time. The decision and
// the way the prompt answers live in the world (macsim tcc ...).
//
// The service name arrives as the caller's CFString. This library carries its own copy
// of the stand-in's Core Foundation (platform/sim/cf.cpp, compiled in with hidden
// visibility, so it neither clashes with nor replaces the caller's) and reads the
// caller's string through it: both copies are built from the same source, so the
// string's layout is the same on both sides.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/api/CoreFoundation.h"
#include "platform/sim/blocks.h"
#include "platform/sim/cf.h"
#include "platform/sim/world/world.h"

#define TCC_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr int kGranted = 0;
constexpr int kDenied = 1;
constexpr int kUndecided = 2;

bool is_audio_capture(CFStringRef service) {
    std::string name;
    return service != nullptr && sim::cfstring_utf8(service, &name) && name == "kTCCServiceAudioCapture";
}

int preflight() {
    const std::string status = world::privacy().status;
    if (status == "granted") return kGranted;
    if (status == "denied") return kDenied;
    return kUndecided;
}

// Completions of prompts that are never answered. They are kept, as the framework
// would keep them, through a pointer that is never freed, so that they stay
// reachable (and are not reported as leaks) until the process ends.
std::mutex unanswered_mutex;
std::vector<void*>* const unanswered = new std::vector<void*>;

// Stores the decision, then reports it. The decision is in the world before the
// caller hears of it, so a caller that exits at once does not lose it. `delay` is how
// long the simulated user takes to answer (none when the decision was already taken).
void answer(void* completion, bool allow, std::chrono::milliseconds delay) {
    std::this_thread::sleep_for(delay);
    try {
        world::Lock lock;
        world::Privacy privacy = world::privacy();
        privacy.status = allow ? "granted" : "denied";
        world::save_privacy(privacy);
    } catch (const std::exception&) {
        // A world that cannot be written still answers the caller.
    }
    sim::call_bool_block(completion, allow);
    _Block_release(completion);
}

}  // namespace

// 0 granted, 1 denied, 2 not decided yet.
TCC_EXPORT int TCCAccessPreflight(CFStringRef service, CFDictionaryRef) {
    if (!is_audio_capture(service)) return kUndecided;
    try {
        return preflight();
    } catch (const std::exception&) {
        return kUndecided;
    }
}

// Shows the prompt and calls `completion` once, on a thread of its own, with the
// user's decision. A decision already taken is answered as it stands; an unknown
// service, or a prompt the user never answers, never completes.
// `completion` is a block of type void (^)(BOOL), kept with the Blocks runtime.
TCC_EXPORT void TCCAccessRequest(CFStringRef service, CFDictionaryRef, void* completion) {
    if (!is_audio_capture(service) || completion == nullptr) return;
    std::string status;
    std::string reply;
    std::chrono::milliseconds delay{0};
    try {
        world::Lock lock;
        world::Privacy privacy = world::privacy();
        ++privacy.requests;
        world::save_privacy(privacy);
        status = privacy.status;
        reply = privacy.answer;
        delay = std::chrono::milliseconds(std::max(privacy.prompt_delay_ms, 0));
    } catch (const std::exception&) {
        return;
    }
    void* kept = _Block_copy(completion);
    bool allow = false;
    if (status == "granted" || status == "denied") {
        allow = status == "granted";
        delay = std::chrono::milliseconds(0);  // nothing is shown
    } else if (reply == "allow" || reply == "deny") {
        allow = reply == "allow";
    } else {
        std::lock_guard<std::mutex> guard(unanswered_mutex);
        unanswered->push_back(kept);
        return;
    }
    try {
        std::thread(answer, kept, allow, delay).detach();
    } catch (const std::exception&) {
        _Block_release(kept);
    }
}
