// Compile-check declarations (not Apple's header): the two process-tap functions, as
// Apple's documentation declares them (developer.apple.com/documentation/coreaudio/
// audiohardwarecreateprocesstap(_:_:) and .../audiohardwaredestroyprocesstap(_:)): from
// macOS 14.2, macOS only. The SDK declares them for Objective-C only (the first takes a
// CATapDescription), so plain C and C++ see neither; the tool reaches both through the
// seam's mac:: functions.
#pragma once
#if defined(__OBJC__)
#import <CoreAudio/CATapDescription.h>
#include <CoreAudio/AudioHardware.h>
#ifdef __cplusplus
extern "C" {
#endif
OSStatus AudioHardwareCreateProcessTap(CATapDescription* inDescription, AudioObjectID* outTapID)
    API_AVAILABLE(macos(14.2)) API_UNAVAILABLE(ios, watchos, tvos);
OSStatus AudioHardwareDestroyProcessTap(AudioObjectID inTapID) API_AVAILABLE(macos(14.2))
    API_UNAVAILABLE(ios, watchos, tvos);
#ifdef __cplusplus
}
#endif
#endif
