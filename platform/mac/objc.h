// Backend internals: the state behind the seam's Objective-C face on a Mac. Each Impl
// holds one strong reference to the real object (ARC releases it with the last
// reference to the Impl, on whatever thread that happens). Included only by the
// Objective-C++ files of this folder.
#pragma once

#import <AVFAudio/AVFAudio.h>
#import <AppKit/AppKit.h>
#import <CoreAudio/CATapDescription.h>
#import <Foundation/Foundation.h>

#include <string>

#include "platform/api/AVFAudio.h"
#include "platform/api/AppKit.h"
#include "platform/api/CATapDescription.h"
#include "platform/api/Foundation.h"

namespace mac {

struct UUID::Impl {
    NSUUID* object;
};

struct URL::Impl {
    NSURL* object;
};

struct Dictionary::Impl {
    NSMutableDictionary<NSString*, id>* object;
};

struct PropertyListenerBlock::Impl {
    // Copied to the heap (ARC does so for a block stored in a strong variable); the same
    // block is the one to remove.
    AudioObjectPropertyListenerBlock block;
};

struct TapDescription::Impl {
    CATapDescription* object;
};

struct RunningApplication::Impl {
    NSRunningApplication* object;
};

struct AudioFormat::Impl {
    AVAudioFormat* object;
};

struct PCMBuffer::Impl {
    AVAudioPCMBuffer* object;
};

struct AudioConverter::Impl {
    AVAudioConverter* object;
};

}  // namespace mac

namespace mac_backend {

// An NSString of UTF-8 bytes, zero bytes included; nil when they are not UTF-8.
inline NSString* ns_string(const std::string& text) {
    return [[NSString alloc] initWithBytes:text.data() length:text.size() encoding:NSUTF8StringEncoding];
}

// The UTF-8 bytes of a string; empty for nil.
inline std::string utf8(NSString* text) {
    if (text == nil) return {};
    NSData* bytes = [text dataUsingEncoding:NSUTF8StringEncoding];
    return std::string(static_cast<const char*>(bytes.bytes), bytes.length);
}

}  // namespace mac_backend
