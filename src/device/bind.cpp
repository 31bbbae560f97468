#include "src/device/bind.h"

#include <array>
#include <cstring>
#include <stdexcept>

#include "src/device/core_audio.h"

namespace tavrel_mac {

namespace {

// Long enough for any real device UID; a longer read-back cannot be the one we set.
constexpr CFIndex kReadBackBytes = 4096;

}  // namespace

void bind(AudioQueueRef queue, const std::string& uid) {
    // Made from the C string: a UID with an embedded zero byte reaches the queue cut
    // there, and the read-back comparison below then refuses it.
    CFStringRef requested = CFStringCreateWithCString(kCFAllocatorDefault, uid.c_str(), kCFStringEncodingUTF8);
    if (requested == nullptr) throw std::runtime_error("invalid_uid");
    const OSStatus set = AudioQueueSetProperty(queue, kAudioQueueProperty_CurrentDevice, &requested, sizeof(requested));
    // Released before the status is looked at, so a failed set leaks nothing.
    CFRelease(requested);
    check(set);

    CFStringRef current = nullptr;
    UInt32 size = sizeof(current);
    const OSStatus got = AudioQueueGetProperty(queue, kAudioQueueProperty_CurrentDevice, &current, &size);
    if (got != noErr) {
        if (current != nullptr) CFRelease(current);
        check(got);
    }
    if (current == nullptr) throw std::runtime_error("unbound_queue");

    std::array<char, kReadBackBytes> text{};
    const bool converted = CFStringGetCString(current, text.data(), kReadBackBytes, kCFStringEncodingUTF8);
    CFRelease(current);
    if (!converted) throw std::runtime_error("queue_bound_to_wrong_device");

    const std::size_t length = ::strnlen(text.data(), text.size());
    if (length != uid.size() || std::memcmp(text.data(), uid.data(), length) != 0)
        throw std::runtime_error("queue_bound_to_wrong_device");
}

}  // namespace tavrel_mac
