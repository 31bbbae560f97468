#include "src/commands/permission.h"

#include <atomic>
#include <cstdint>
#include <iostream>
#include <memory>

#include "platform/api/Block.h"
#include "platform/api/CoreFoundation.h"
#include "platform/api/dispatch.h"
#include "platform/api/dlfcn.h"

namespace tavrel_audio {

namespace {

constexpr const char* kPrivacyFramework = "/System/Library/PrivateFrameworks/TCC.framework/Versions/A/TCC";
constexpr std::int64_t kRequestTimeout = 120 * NSEC_PER_SEC;

using Preflight = int (*)(CFStringRef service, CFDictionaryRef options);
using Request = void (*)(CFStringRef service, CFDictionaryRef options, Block_BOOL* completion);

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

// Our one reference to a block; the framework copies the block if it keeps it.
class BlockReference {
public:
    explicit BlockReference(Block_BOOL* block) : block_(block) {}
    BlockReference(const BlockReference&) = delete;
    BlockReference& operator=(const BlockReference&) = delete;
    ~BlockReference() { Block_release(block_); }

    Block_BOOL* get() const { return block_; }

private:
    Block_BOOL* block_;
};

const char* request_permission(Request request, CFStringRef service) {
    const dispatch_semaphore_t created = dispatch_semaphore_create(0);
    if (created == nullptr) return "unknown";
    const Semaphore done(created);
    const auto decision = std::make_shared<Decision>(done);

    const BlockReference completion(make_block([decision](BOOL granted) noexcept {
        decision->granted.store(granted != 0);
        dispatch_semaphore_signal(decision->done.get());
    }));
    request(service, nullptr, completion.get());

    if (dispatch_semaphore_wait(done.get(), dispatch_time(DISPATCH_TIME_NOW, kRequestTimeout)) != 0) return "unknown";
    return decision->granted.load() ? "granted" : "denied";
}

}  // namespace

const char* audio_capture_permission(bool request) {
    // Loaded for good: the handle is never closed, the tool exits soon after.
    void* framework = mac::dlopen(kPrivacyFramework, RTLD_NOW);
    if (framework == nullptr) return "unknown";
    const auto preflight = reinterpret_cast<Preflight>(mac::dlsym(framework, "TCCAccessPreflight"));
    const auto ask = reinterpret_cast<Request>(mac::dlsym(framework, "TCCAccessRequest"));
    if (preflight == nullptr) return "unknown";

    const CFStringRef service = CFSTR("kTCCServiceAudioCapture");
    const int state = preflight(service, nullptr);
    const char* word = state == 0 ? "granted" : state == 1 ? "denied" : "unknown";
    // A decided permission is never asked for again.
    if (!request || state == 0 || state == 1 || ask == nullptr) return word;
    return request_permission(ask, service);
}

void permission_command(bool request) {
    std::cout << R"({"systemAudio":")";
    std::cout.flush();
    const char* word = audio_capture_permission(request);
    std::cout << word << R"("})" << '\n';
    std::cout.flush();
}

}  // namespace tavrel_audio
