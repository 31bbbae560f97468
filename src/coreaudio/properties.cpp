#include "src/coreaudio/properties.h"

#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "src/cli/errors.h"

namespace tavrel_mac {

namespace {

constexpr UInt32 kMaximumPropertySize = 65536;
constexpr UInt32 kAudioBufferListHeader = 8;  // mNumberBuffers and the padding before mBuffers
constexpr UInt32 kOneBufferList = kAudioBufferListHeader + sizeof(AudioBuffer);

}  // namespace

void check(OSStatus status) {
    if (status != noErr) throw std::runtime_error(tavrel_audio::code::core_audio_prefix + std::to_string(status));
}

bool object_gone(OSStatus status) {
    return status == kAudioHardwareBadObjectError || status == kAudioHardwareBadDeviceError;
}

AudioObjectPropertyAddress address(AudioObjectPropertySelector selector, AudioObjectPropertyScope scope) {
    return {selector, scope, kAudioObjectPropertyElementMain};
}

std::vector<AudioObjectID> object_list(AudioObjectID object, AudioObjectPropertySelector selector,
                                       const char* bad_size) {
    const AudioObjectPropertyAddress where = address(selector, kAudioObjectPropertyScopeGlobal);
    UInt32 size = 0;
    check(AudioObjectGetPropertyDataSize(object, &where, 0, nullptr, &size));
    if (size > kMaximumPropertySize || size % sizeof(AudioObjectID) != 0) tavrel_audio::fail(bad_size);

    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID), kAudioObjectUnknown);
    // An empty list is still read, so its status counts; the destination is never
    // null, which a property read would refuse as a bad parameter even for 0 bytes.
    AudioObjectID none = kAudioObjectUnknown;
    UInt32 returned = size;
    check(AudioObjectGetPropertyData(object, &where, 0, nullptr, &returned, ids.empty() ? &none : ids.data()));
    return ids;
}

std::string string_property(AudioObjectID object, AudioObjectPropertySelector selector) {
    std::string text;
    check(read_string_property(object, selector, &text));
    return text;
}

OSStatus read_string_property(AudioObjectID object, AudioObjectPropertySelector selector, std::string* text) {
    const AudioObjectPropertyAddress where = address(selector, kAudioObjectPropertyScopeGlobal);
    OwnedString value;
    UInt32 size = sizeof(CFStringRef);
    // The owner takes the value before the status is looked at, so nothing the
    // call handed back can leak.
    const OSStatus status = AudioObjectGetPropertyData(object, &where, 0, nullptr, &size, value.slot());
    if (status != noErr) return status;
    if (value.get() == nullptr) tavrel_audio::fail(tavrel_audio::code::missing_device_string);

    const CFIndex most = CFStringGetMaximumSizeForEncoding(CFStringGetLength(value.get()), kCFStringEncodingUTF8);
    const CFIndex capacity = most == kCFNotFound ? 0 : most + 1;
    std::vector<char> buffer(static_cast<std::size_t>(capacity), '\0');
    const bool converted = CFStringGetCString(value.get(), buffer.data(), capacity, kCFStringEncodingUTF8);
    if (!converted) tavrel_audio::fail(tavrel_audio::code::invalid_device_string);
    text->assign(buffer.data(), ::strnlen(buffer.data(), buffer.size()));
    return noErr;
}

UInt32 channels(AudioObjectID device, AudioObjectPropertyScope scope) {
    const AudioObjectPropertyAddress where = address(kAudioDevicePropertyStreamConfiguration, scope);
    UInt32 size = 0;
    check(AudioObjectGetPropertyDataSize(device, &where, 0, nullptr, &size));
    if (size < kOneBufferList || size > kMaximumPropertySize) return 0;

    // Whole 8-byte words keep the list aligned as an AudioBufferList would be.
    std::vector<UInt64> words((size + 7) / 8, 0);
    UInt32 returned = size;
    check(AudioObjectGetPropertyData(device, &where, 0, nullptr, &returned, words.data()));
    const auto* bytes = reinterpret_cast<const unsigned char*>(words.data());
    if (returned > size) returned = size;

    UInt32 claimed = 0;
    std::memcpy(&claimed, bytes + offsetof(AudioBufferList, mNumberBuffers), sizeof claimed);
    if (claimed == 0) return 0;
    // The count is the device's word, the size the data it really gave: only entries
    // that lie wholly inside the returned bytes are read.
    const UInt32 present =
        returned < kAudioBufferListHeader ? 0 : (returned - kAudioBufferListHeader) / sizeof(AudioBuffer);
    const UInt32 entries = claimed < present ? claimed : present;

    UInt32 total = 0;
    for (UInt32 i = 0; i < entries; ++i) {
        UInt32 count = 0;
        std::memcpy(&count,
                    bytes + kAudioBufferListHeader + i * sizeof(AudioBuffer) + offsetof(AudioBuffer, mNumberChannels),
                    sizeof count);
        total += count;
    }
    return total;
}

}  // namespace tavrel_mac
