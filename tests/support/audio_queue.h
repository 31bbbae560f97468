// Reading an output audio queue back as a caller would.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/api/AudioToolbox.h"
#include "platform/sim/cf.h"

namespace test_support {

// The UID of the device the queue is bound to; none while it is bound to none.
inline std::optional<std::string> queue_device(AudioQueueRef queue) {
    CFStringRef value = nullptr;
    UInt32 size = sizeof value;
    EXPECT_EQ(AudioQueueGetProperty(queue, kAudioQueueProperty_CurrentDevice, &value, &size), noErr);
    EXPECT_EQ(size, sizeof value);
    if (value == nullptr) return std::nullopt;
    std::string text;
    EXPECT_TRUE(sim::cfstring_utf8(value, &text));
    CFRelease(value);
    return text;
}

}  // namespace test_support
