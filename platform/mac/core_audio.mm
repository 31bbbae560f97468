// Core Audio: tap descriptions, process taps and aggregate devices, the calls that take
// Objective-C objects or that the SDK declares for Objective-C only.
//
// Process taps exist from macOS 14.2 on while the tool runs from 12.0: every call that
// needs 14.2 stands behind @available, so the compiler checks that none escapes the test,
// and the linker imports the two tap functions weakly. Apple's documentation marks the
// CATapDescription class as available from 12.0, which would make a reference to it
// strong at a 12.0 deployment target; the class is looked up by name instead, so the
// binary loads on a system that lacks it.
#include "platform/mac/objc.h"

#import <CoreAudio/AudioHardwareTapping.h>
#import <CoreAudio/CoreAudio.h>

#include <memory>

namespace mac {

TapDescription TapDescription::initMonoMixdownOfProcesses(const std::vector<AudioObjectID>& processes) {
    if (@available(macOS 14.2, *)) {
        @autoreleasepool {
            Class tap_class = NSClassFromString(@"CATapDescription");
            if (tap_class == nil) return {};
            NSMutableArray<NSNumber*>* objects = [NSMutableArray arrayWithCapacity:processes.size()];
            for (const AudioObjectID object : processes) [objects addObject:@(object)];
            CATapDescription* made =
                [static_cast<CATapDescription*>([tap_class alloc]) initMonoMixdownOfProcesses:objects];
            if (made == nil) return {};
            return TapDescription(std::make_shared<Impl>(Impl{made}));
        }
    }
    return {};
}

// The setters do nothing on a nil description, as messages to nil do.
void TapDescription::setPrivate(bool value) const {
    if (impl_) impl_->object.privateTap = value;
}

void TapDescription::setExclusive(bool value) const {
    if (impl_) impl_->object.exclusive = value;
}

void TapDescription::setMuteBehavior(TapMuteBehavior value) const {
    if (impl_) impl_->object.muteBehavior = static_cast<::CATapMuteBehavior>(value);
}

void TapDescription::setName(const std::string& value) const {
    if (!impl_) return;
    @autoreleasepool {
        impl_->object.name = mac_backend::ns_string(value);
    }
}

UUID TapDescription::uuid() const {
    NSUUID* uuid = impl_->object.UUID;
    if (uuid == nil) return {};
    return UUID(std::make_shared<const UUID::Impl>(UUID::Impl{uuid}));
}

OSStatus AudioHardwareCreateProcessTap(const TapDescription& description, AudioObjectID* outTapID) {
    if (!description || outTapID == nullptr) return kAudioHardwareIllegalOperationError;
    if (@available(macOS 14.2, *)) {
        @autoreleasepool {
            return ::AudioHardwareCreateProcessTap(description.impl()->object, outTapID);
        }
    }
    return kAudioHardwareUnsupportedOperationError;
}

OSStatus AudioHardwareDestroyProcessTap(AudioObjectID inTapID) {
    if (@available(macOS 14.2, *)) {
        return ::AudioHardwareDestroyProcessTap(inTapID);
    }
    return kAudioHardwareUnsupportedOperationError;
}

OSStatus AudioHardwareCreateAggregateDevice(const Dictionary& description, AudioObjectID* outDeviceID) {
    if (!description || outDeviceID == nullptr) return kAudioHardwareIllegalOperationError;
    @autoreleasepool {
        // NSDictionary is toll-free bridged to the CFDictionary the call takes.
        return ::AudioHardwareCreateAggregateDevice((__bridge CFDictionaryRef)description.impl()->object, outDeviceID);
    }
}

PropertyListenerBlock PropertyListenerBlock::make(AudioObjectPropertyListenerFunction function) {
    if (!function) return {};
    // The block holds the function through a shared pointer captured by value, so every
    // copy the system makes of the block calls the same function, for as long as any
    // copy lives.
    auto holder = std::make_shared<AudioObjectPropertyListenerFunction>(std::move(function));
    AudioObjectPropertyListenerBlock block = ^(UInt32 inNumberAddresses, const AudioObjectPropertyAddress* inAddresses) {
        (*holder)(inNumberAddresses, inAddresses);
    };
    return PropertyListenerBlock(std::make_shared<Impl>(Impl{block}));
}

OSStatus AudioObjectAddPropertyListenerBlock(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                             const PropertyListenerBlock& inListener) {
    if (!inListener) return kAudio_ParamError;
    return ::AudioObjectAddPropertyListenerBlock(inObjectID, inAddress, nullptr, inListener.impl()->block);
}

OSStatus AudioObjectRemovePropertyListenerBlock(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                                const PropertyListenerBlock& inListener) {
    if (!inListener) return kAudio_ParamError;
    return ::AudioObjectRemovePropertyListenerBlock(inObjectID, inAddress, nullptr, inListener.impl()->block);
}

}  // namespace mac
