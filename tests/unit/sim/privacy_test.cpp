// The stand-in privacy framework, loaded the way the tool loads it: by its macOS path,
// through the loader, from a world of the test's own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "platform/api/CoreFoundation.h"
#include "platform/api/TCC.h"
#include "platform/api/dispatch.h"
#include "platform/api/dlfcn.h"
#include "tests/support/deadline.h"
#include "tests/support/temp_world.h"

namespace {

using test_support::TempWorld;
using namespace std::chrono_literals;

constexpr const char* kFramework = "/System/Library/PrivateFrameworks/TCC.framework/Versions/A/TCC";
constexpr const char* kFlatFramework = "/System/Library/PrivateFrameworks/TCC.framework/TCC";

struct Framework {
    mac::TCCAccessPreflightFunction preflight = nullptr;
    void* request = nullptr;
};

Framework load() {
    void* handle = mac::dlopen(kFramework, RTLD_NOW);
    EXPECT_NE(handle, nullptr) << dlerror();
    if (handle == nullptr) return {};
    return {reinterpret_cast<mac::TCCAccessPreflightFunction>(mac::dlsym(handle, "TCCAccessPreflight")),
            mac::dlsym(handle, "TCCAccessRequest")};
}

void set_privacy(const std::string& status, const std::string& answer) {
    world::Privacy privacy = world::privacy();
    privacy.status = status;
    privacy.answer = answer;
    world::save_privacy(privacy);
}

// A service name the test owns and gives back (the framework reads it during the call).
class Service {
public:
    explicit Service(const char* name)
        : ref_(CFStringCreateWithCString(kCFAllocatorDefault, name, kCFStringEncodingUTF8)) {}
    ~Service() { CFRelease(ref_); }
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;
    operator CFStringRef() const { return ref_; }

private:
    CFStringRef ref_;
};

// What a completion saw. The block holds it and signals `done` after recording.
struct Completion {
    dispatch_semaphore_t done = dispatch_semaphore_create(0);
    std::atomic<int> calls{0};
    std::atomic<int> value{-1};
    std::atomic<bool> on_caller_thread{false};
    std::thread::id caller = std::this_thread::get_id();
    ~Completion() { dispatch_release(done); }
};

// A request as the tool makes it, its completion a real block. The returned token
// expires when the framework has given the block back (the block's copy of the
// function, and what it captured, is destroyed with the block).
std::weak_ptr<int> request(const Framework& framework, const char* service,
                           const std::shared_ptr<Completion>& completion) {
    auto token = std::make_shared<int>(0);
    mac::TCCAccessRequest(framework.request, Service(service), nullptr, [completion, token](bool decision) {
        completion->on_caller_thread = std::this_thread::get_id() == completion->caller;
        completion->value = decision ? 1 : 0;
        completion->calls.fetch_add(1);
        dispatch_semaphore_signal(completion->done);
    });
    return token;
}

// Waits (bounded) until the framework has given the block back.
bool released(const std::weak_ptr<int>& token) {
    return test_support::wait_until([&] { return token.expired(); }, 5s, 10ms);
}

bool completes(Completion& completion) {
    return dispatch_semaphore_wait(completion.done, dispatch_time(DISPATCH_TIME_NOW, 10 * NSEC_PER_SEC)) == 0;
}

TEST(PrivacyFramework, PreflightAnswersTheWorldsDecision) {
    TempWorld w;
    const Framework framework = load();
    ASSERT_NE(framework.preflight, nullptr);
    ASSERT_NE(framework.request, nullptr);
    const std::pair<const char*, int> cases[] = {{"granted", 0}, {"denied", 1}, {"undecided", 2}};
    for (const auto& [status, expected] : cases) {
        set_privacy(status, "none");
        EXPECT_EQ(framework.preflight(Service("kTCCServiceAudioCapture"), nullptr), expected) << status;
        // Only the audio-capture service is known here.
        EXPECT_EQ(framework.preflight(Service("kTCCServiceMicrophone"), nullptr), 2) << status;
        EXPECT_EQ(framework.preflight(nullptr, nullptr), 2) << status;
    }
}

TEST(PrivacyFramework, AnsweredRequestCompletesOnceOnAnotherThreadAndRecordsTheDecision) {
    const std::pair<const char*, int> cases[] = {{"allow", 1}, {"deny", 0}};
    for (const auto& [answer, decision] : cases) {
        TempWorld w;
        const Framework framework = load();
        set_privacy("undecided", answer);
        w.macsim({"tcc", "prompt-delay", "150"});
        auto completion = std::make_shared<Completion>();
        const auto asked = std::chrono::steady_clock::now();
        const auto token = request(framework, "kTCCServiceAudioCapture", completion);
        ASSERT_TRUE(completes(*completion)) << answer;
        EXPECT_GE(std::chrono::steady_clock::now() - asked, 150ms) << "answered before the user could";
        // The decision is stored by the time the caller hears of it.
        EXPECT_EQ(world::privacy().status, decision ? "granted" : "denied") << answer;
        EXPECT_EQ(world::privacy().requests, 1) << answer;
        EXPECT_EQ(framework.preflight(Service("kTCCServiceAudioCapture"), nullptr), decision ? 0 : 1) << answer;
        // Once the framework has given the block back it cannot call it again.
        ASSERT_TRUE(released(token)) << answer;
        EXPECT_EQ(completion->calls, 1) << answer;
        EXPECT_EQ(completion->value, decision) << answer;
        EXPECT_FALSE(completion->on_caller_thread) << answer;
    }
}

TEST(PrivacyFramework, UnansweredPromptNeverCompletes) {
    TempWorld w;
    const Framework framework = load();
    set_privacy("undecided", "none");
    auto completion = std::make_shared<Completion>();
    const auto token = request(framework, "kTCCServiceAudioCapture", completion);
    EXPECT_NE(dispatch_semaphore_wait(completion->done, dispatch_time(DISPATCH_TIME_NOW, 300 * 1000000LL)), 0);
    EXPECT_EQ(completion->calls, 0);
    EXPECT_FALSE(token.expired()) << "the framework keeps the block it may still call";
    EXPECT_EQ(world::privacy().requests, 1);
    EXPECT_EQ(world::privacy().status, "undecided");
}

TEST(PrivacyFramework, DecidedPermissionIsAnsweredAsItStands) {
    TempWorld w;
    const Framework framework = load();
    set_privacy("denied", "allow");
    auto completion = std::make_shared<Completion>();
    const auto token = request(framework, "kTCCServiceAudioCapture", completion);
    ASSERT_TRUE(completes(*completion));
    EXPECT_EQ(completion->value, 0);
    EXPECT_EQ(world::privacy().status, "denied");
    // Every call is counted, so a caller that asks needlessly shows.
    EXPECT_EQ(world::privacy().requests, 1);
    EXPECT_TRUE(released(token));
}

TEST(PrivacyFramework, UnknownServiceIsNeitherCountedNorCompleted) {
    TempWorld w;
    const Framework framework = load();
    set_privacy("undecided", "allow");
    auto completion = std::make_shared<Completion>();
    const auto token = request(framework, "kTCCServiceCamera", completion);
    EXPECT_TRUE(token.expired()) << "nothing keeps a block that is never called";
    EXPECT_NE(dispatch_semaphore_wait(completion->done, dispatch_time(DISPATCH_TIME_NOW, 200 * 1000000LL)), 0);
    EXPECT_EQ(world::privacy().requests, 0);
}

// A versioned bundle up to macOS 15, its top-level binary a link into Versions/Current;
// a flat bundle from macOS 26 on, with nothing at the versioned path.
TEST(PrivacyFramework, LaidOutAsTheWorldsSystemHasIt) {
    const std::pair<const char*, bool> cases[] = {{"14.5", true}, {"15.7.1", true}, {"26.0", false}, {"27", false}};
    for (const auto& [os, versioned] : cases) {
        SCOPED_TRACE(os);
        TempWorld w(os);
        const std::filesystem::path bundle = world::resolve("/System/Library/PrivateFrameworks/TCC.framework");
        EXPECT_EQ(std::filesystem::is_symlink(bundle / "TCC"), versioned);
        EXPECT_EQ(std::filesystem::exists(bundle / "Versions"), versioned);
        EXPECT_EQ(mac::dlopen(kFramework, RTLD_NOW) != nullptr, versioned);
        void* flat = mac::dlopen(kFlatFramework, RTLD_NOW);
        ASSERT_NE(flat, nullptr);
        const auto preflight =
            reinterpret_cast<mac::TCCAccessPreflightFunction>(mac::dlsym(flat, "TCCAccessPreflight"));
        ASSERT_NE(preflight, nullptr);
        set_privacy("granted", "none");
        EXPECT_EQ(preflight(Service("kTCCServiceAudioCapture"), nullptr), 0);
    }
}

TEST(PrivacyFramework, WorldWithoutTheFrameworkFailsToLoad) {
    TempWorld w(world::kDefaultOsVersion, /*with_privacy_framework=*/false);
    EXPECT_EQ(mac::dlopen(kFramework, RTLD_NOW), nullptr);
}

}  // namespace
