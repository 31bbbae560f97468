// The audio-capture permission through the private privacy framework (TCC), loaded at run
// time by path: its preflight, and its request with a completion block.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/api/CoreFoundation.h"
#include "platform/api/TCC.h"
#include "platform/api/dispatch.h"
#include "platform/api/dlfcn.h"
#include "src/process/lifetime.h"
#include "src/system/permission.h"

namespace tavrel_audio::system {

namespace {

// Where the privacy framework's binary lies: inside its version directory up to macOS 15,
// at the top of a flat bundle from macOS 26 on. The top-level path is tried second: it
// exists in both layouts on a Mac (a link in the versioned one).
constexpr const char* kPrivacyFrameworks[] = {
    "/System/Library/PrivateFrameworks/TCC.framework/Versions/A/TCC",
    "/System/Library/PrivateFrameworks/TCC.framework/TCC",
};
constexpr std::chrono::seconds kRequestTimeout{120};
// How often a wait for the user's answer looks for SIGINT and SIGTERM.
constexpr std::int64_t kRequestSlice = NSEC_PER_SEC / 10;

// One reference to a dispatch semaphore; a copy takes a reference of its own.
class Semaphore {
public:
    // Adopts the reference that dispatch_semaphore_create handed out.
    explicit Semaphore(dispatch_semaphore_t created) : semaphore_(created) {}
    Semaphore(const Semaphore& other) : semaphore_(other.semaphore_) { dispatch_retain(semaphore_); }
    Semaphore& operator=(const Semaphore&) = delete;
    ~Semaphore() { dispatch_release(semaphore_); }

    dispatch_semaphore_t get() const { return semaphore_; }

private:
    dispatch_semaphore_t semaphore_;
};

// What the completion hands back to the waiting thread. It lives as long as its last
// holder: the request, or the completion block when the framework calls it late.
struct Decision {
    explicit Decision(const Semaphore& semaphore) : done(semaphore) {}
    Semaphore done;
    // Written by the framework's completion thread before it signals `done`; read by
    // the main thread only after a wait on `done` succeeded.
    std::atomic<bool> granted{false};
};

const char* request_permission(void* request, CFStringRef service) {
    const dispatch_semaphore_t created = dispatch_semaphore_create(0);
    if (created == nullptr) return "unknown";
    const Semaphore done(created);
    const auto decision = std::make_shared<Decision>(done);

    // The completion holds the decision for as long as the framework keeps it, so a
    // late answer still finds valid storage after this function has given up.
    mac::TCCAccessRequest(request, service, nullptr, [decision](bool granted) noexcept {
        decision->granted.store(granted);
        dispatch_semaphore_signal(decision->done.get());
    });

    // Waited for in slices, so that a stop by SIGINT or SIGTERM ends the wait at once
    // and the report still says what is known: nothing.
    const auto deadline = std::chrono::steady_clock::now() + kRequestTimeout;
    while (dispatch_semaphore_wait(done.get(), dispatch_time(DISPATCH_TIME_NOW, kRequestSlice)) != 0) {
        if (interrupted.load() || std::chrono::steady_clock::now() >= deadline) return "unknown";
    }
    return decision->granted.load() ? "granted" : "denied";
}

// The framework's two functions, as found once per run.
struct PrivacyFramework {
    mac::TCCAccessPreflightFunction preflight = nullptr;  // never null once loaded
    void* request = nullptr;                              // TCCAccessRequest; may be missing
};

// The framework, loaded and looked up the first time it is found, then kept: the handle
// is never closed, so `capture` pays for the loader once, not at every check. A
// framework that is missing or lacks its preflight is looked for again next time.
const PrivacyFramework* privacy_framework() {
    static std::mutex mutex;
    static std::optional<PrivacyFramework> loaded;
    const std::lock_guard<std::mutex> guard(mutex);
    if (loaded) return &*loaded;
    void* framework = nullptr;
    for (const char* path : kPrivacyFrameworks)
        if (framework == nullptr) framework = mac::dlopen(path, RTLD_NOW);
    if (framework == nullptr) return nullptr;
    PrivacyFramework found;
    found.preflight = reinterpret_cast<mac::TCCAccessPreflightFunction>(mac::dlsym(framework, "TCCAccessPreflight"));
    found.request = mac::dlsym(framework, "TCCAccessRequest");
    if (found.preflight == nullptr) return nullptr;
    loaded = found;
    return &*loaded;
}

CFStringRef audio_capture_service() { return CFSTR("kTCCServiceAudioCapture"); }

}  // namespace

const char* preflight_capture_permission() {
    const PrivacyFramework* framework = privacy_framework();
    if (framework == nullptr) return "unknown";
    const int state = framework->preflight(audio_capture_service(), nullptr);
    return state == 0 ? "granted" : state == 1 ? "denied" : "unknown";
}

const char* request_capture_permission() {
    const char* word = preflight_capture_permission();
    // A decided permission is never asked for again.
    if (std::strcmp(word, "unknown") != 0) return word;
    const PrivacyFramework* framework = privacy_framework();
    if (framework == nullptr || framework->request == nullptr) return word;
    return request_permission(framework->request, audio_capture_service());
}

}  // namespace tavrel_audio::system
