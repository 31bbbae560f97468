// The tool's lowest layer over the Core Audio hardware object model: status checks,
// property addresses, string and channel properties, and the inventory of the
// "BlackHole 2ch" virtual devices the tool plays into.
#pragma once

#include <string>
#include <vector>

#include "platform/api/CoreAudio.h"

namespace tavrel_mac {

// One "BlackHole 2ch" device as it was when the inventory was taken.
struct Device {
    AudioObjectID id = kAudioObjectUnknown;
    std::string uid;
    std::string name;
    UInt32 input_channels = 0;
    UInt32 output_channels = 0;
};

// Owns the one reference to a CFString that a property read hands the caller.
class OwnedString {
public:
    OwnedString() = default;
    ~OwnedString() {
        if (string_ != nullptr) CFRelease(string_);
    }
    OwnedString(const OwnedString&) = delete;
    OwnedString& operator=(const OwnedString&) = delete;

    CFStringRef* slot() { return &string_; }
    CFStringRef get() const { return string_; }

private:
    CFStringRef string_ = nullptr;
};

// Throws std::runtime_error("CoreAudio error <status>") for a non-zero status.
void check(OSStatus status);

// True for the statuses with which a read of a removed device's object fails: the
// object no longer exists.
bool object_gone(OSStatus status);

// {selector, scope, main element}.
AudioObjectPropertyAddress address(AudioObjectPropertySelector selector, AudioObjectPropertyScope scope);

// The object's CFString property in the global scope, as UTF-8, cut at the first zero
// byte. Throws "missing_device_string" for a null value, "invalid_device_string" when
// the text has no UTF-8 form.
std::string string_property(AudioObjectID object, AudioObjectPropertySelector selector);
// The same, but a failing read returns its status (and leaves *text alone) instead of
// throwing; noErr when *text holds the value.
OSStatus read_string_property(AudioObjectID object, AudioObjectPropertySelector selector, std::string* text);

// Total channels of the device's stream configuration in `scope`; 0 for a
// configuration smaller than one buffer or larger than 64 KiB.
UInt32 channels(AudioObjectID device, AudioObjectPropertyScope scope);

// Every system device named exactly "BlackHole 2ch", in the system's order, whatever
// its channel counts. Throws "invalid_device_inventory" for a device list of a size
// that cannot be a list of IDs, and any error of the property reads on any device.
std::vector<Device> devices();

}  // namespace tavrel_mac
