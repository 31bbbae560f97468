// The backend's one way into the Core Audio object model: status checks, property
// addresses, and the reads of properties (fixed-size values, object lists, strings and
// channel layouts). Every property read of the backend goes through here.
#pragma once

#include <string>
#include <vector>

#include "platform/api/CoreAudio.h"

namespace tavrel_mac {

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

// Reads the fixed-size property `selector` of `object` in the global scope into *value:
// the status of the read, or kAudioHardwareBadPropertySizeError when it gave another
// size than the value's.
template <class T>
OSStatus read_value(AudioObjectID object, AudioObjectPropertySelector selector, T* value) {
    const AudioObjectPropertyAddress where = address(selector, kAudioObjectPropertyScopeGlobal);
    UInt32 size = sizeof(T);
    const OSStatus status = AudioObjectGetPropertyData(object, &where, 0, nullptr, &size, value);
    if (status == noErr && size != sizeof(T)) return kAudioHardwareBadPropertySizeError;
    return status;
}

// The same, raising "CoreAudio error N" when the read fails.
template <class T>
T value(AudioObjectID object, AudioObjectPropertySelector selector) {
    T read{};
    check(read_value(object, selector, &read));
    return read;
}

// The object list property `selector` of `object` (global scope), in the system's
// order. Raises `bad_size` (an error code) for a list whose size cannot be one of IDs or
// exceeds 64 KiB, and "CoreAudio error N" when the size or the list cannot be read.
// Entries the read leaves unfilled (the list shrank meanwhile) are kAudioObjectUnknown,
// whose properties cannot be read.
std::vector<AudioObjectID> object_list(AudioObjectID object, AudioObjectPropertySelector selector,
                                       const char* bad_size);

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

}  // namespace tavrel_mac
