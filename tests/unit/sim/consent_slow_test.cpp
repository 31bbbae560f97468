// A consent prompt that nobody answers: the I/O procedure creation that showed it gives
// up after a minute, and Core Audio stays broken for the rest of the process.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/api/CATapDescription.h"
#include "platform/api/CoreAudio.h"
#include "platform/sim/consent.h"
#include "platform/sim/world/world.h"
#include "tests/support/temp_world.h"

namespace {

using namespace std::chrono_literals;

mac::TapDescription mixdown() {
    const mac::TapDescription description = mac::TapDescription::initMonoMixdownOfProcesses({});
    description.setPrivate(true);
    return description;
}

OSStatus ignore(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*, AudioBufferList*,
                const AudioTimeStamp*, void*) {
    return noErr;
}

TEST(ConsentPromptSlow, NobodyAnsweringFailsTheCreationAfterAMinuteAndCoreAudioWithIt) {
    // The timed-out prompt belongs to the process rather than to `world`, so it is cleared here in
    // case an earlier test left it set, and again at the end for later tests.
    sim::forget_consent_prompt();
    test_support::TempWorld world;  // undecided, and nobody answers
    const mac::TapDescription description = mixdown();
    AudioObjectID tap = 0;
    ASSERT_EQ(mac::AudioHardwareCreateProcessTap(description, &tap), noErr);
    // The aggregate refers to the tap by the UUID in `description`, so it has to use the same
    // description object the tap was created from.
    const mac::Dictionary aggregate = mac::Dictionary::dictionary(
        {{kAudioAggregateDeviceUIDKey, std::string("com.example.consent")},
         {kAudioAggregateDeviceIsPrivateKey, true},
         {kAudioAggregateDeviceTapListKey, mac::Dictionary::Array{mac::Dictionary::dictionary(
                                               {{kAudioSubTapUIDKey, description.uuid().UUIDString()}})}}});
    AudioObjectID device = 0;
    ASSERT_EQ(mac::AudioHardwareCreateAggregateDevice(aggregate, &device), noErr);

    const auto asked = std::chrono::steady_clock::now();
    AudioDeviceIOProcID proc = nullptr;
    EXPECT_EQ(AudioDeviceCreateIOProcID(device, ignore, nullptr, &proc), sim::kConsentPromptTimedOut);
    // Only a lower bound is checked, since a busy machine may return later than the minute.
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 60s);
    EXPECT_EQ(world::privacy().status, "undecided");
    EXPECT_EQ(world::privacy().requests, 1);

    // Whatever the decision is now, nothing more is made in this process.
    world.grant_capture();
    // The failure outlasts the grant: the call answers with the same error, and the request count
    // stays at 1 because no second prompt is shown.
    EXPECT_EQ(AudioDeviceCreateIOProcID(device, ignore, nullptr, &proc), sim::kConsentPromptTimedOut);
    AudioObjectID another = 0;
    // The same kind of tap was created without trouble before the prompt timed out.
    EXPECT_EQ(mac::AudioHardwareCreateProcessTap(mixdown(), &another), sim::kConsentPromptTimedOut);
    EXPECT_EQ(world::privacy().requests, 1);

    // Teardown still succeeds in this state; the aggregate goes first because its tap list names
    // the tap.
    EXPECT_EQ(AudioHardwareDestroyAggregateDevice(device), noErr);
    EXPECT_EQ(mac::AudioHardwareDestroyProcessTap(tap), noErr);
    sim::forget_consent_prompt();
}

}  // namespace
