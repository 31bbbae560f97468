#include "src/coreaudio/bind.h"

#include <array>
#include <cstring>
#include <stdexcept>

#include "src/cli/errors.h"
#include "src/coreaudio/properties.h"

namespace tavrel_mac {

namespace {

// Long enough for any real device UID; a longer read-back cannot be the one we set.
constexpr CFIndex kReadBackBytes = 4096;

}  // namespace

void bind(AudioQueueRef queue, const std::string& uid) {
    // Made from the C string: a UID with an embedded zero byte reaches the queue cut
    // there, and the read-back comparison below then refuses it.
    CFStringRef requested = CFStringCreateWithCString(kCFAllocatorDefault, uid.c_str(), kCFStringEncodingUTF8);
    if (requested == nullptr) tavrel_audio::fail(tavrel_audio::code::invalid_uid);
    const OSStatus set = AudioQueueSetProperty(queue, kAudioQueueProperty_CurrentDevice, &requested, sizeof(requested));
    // Released before the status is looked at, so a failed set leaks nothing.
    CFRelease(requested);
    check(set);

    switch (queue_device(queue, uid)) {
        case QueueDevice::unset:
            tavrel_audio::fail(tavrel_audio::code::unbound_queue);
        case QueueDevice::other:
            tavrel_audio::fail(tavrel_audio::code::queue_bound_to_wrong_device);
        case QueueDevice::same:
            return;
    }
}

QueueDevice queue_device(AudioQueueRef queue, const std::string& uid) {
    OwnedString current;
    UInt32 size = sizeof(CFStringRef);
    // The owner takes the value before the status is looked at, so nothing leaks.
    check(AudioQueueGetProperty(queue, kAudioQueueProperty_CurrentDevice, current.slot(), &size));
    if (current.get() == nullptr) return QueueDevice::unset;

    std::array<char, kReadBackBytes> text{};
    if (!CFStringGetCString(current.get(), text.data(), kReadBackBytes, kCFStringEncodingUTF8))
        return QueueDevice::other;
    const std::size_t length = ::strnlen(text.data(), text.size());
    return length == uid.size() && std::memcmp(text.data(), uid.data(), length) == 0 ? QueueDevice::same
                                                                                     : QueueDevice::other;
}

}  // namespace tavrel_mac
