// The Core Audio hardware object model: property access on audio objects, process
// objects, process taps, aggregate devices and device I/O procedures.
//
// The C face is the SDK's own: on a Mac this is the framework's header; elsewhere the
// same names, types, constants and signatures are declared here. The two calls that
// take Objective-C objects on a Mac are mac:: functions over the seam's C++ types.
#pragma once

#include <functional>
#include <memory>

#include "platform/api/CoreFoundation.h"
#include "platform/api/MacTypes.h"

#if defined(__APPLE__)
#include <CoreAudio/CoreAudio.h>
#else

extern "C" {

using AudioObjectID = UInt32;
using AudioDeviceID = AudioObjectID;
using AudioObjectPropertySelector = UInt32;
using AudioObjectPropertyScope = UInt32;
using AudioObjectPropertyElement = UInt32;
using AudioFormatID = UInt32;
using AudioFormatFlags = UInt32;

struct AudioObjectPropertyAddress {
    AudioObjectPropertySelector mSelector;
    AudioObjectPropertyScope mScope;
    AudioObjectPropertyElement mElement;
};

struct AudioBuffer {
    UInt32 mNumberChannels;
    UInt32 mDataByteSize;
    void* mData;
};

// Variable length: mNumberBuffers entries follow, the first declared here.
struct AudioBufferList {
    UInt32 mNumberBuffers;
    AudioBuffer mBuffers[1];
};

struct AudioStreamBasicDescription {
    Float64 mSampleRate;
    AudioFormatID mFormatID;
    AudioFormatFlags mFormatFlags;
    UInt32 mBytesPerPacket;
    UInt32 mFramesPerPacket;
    UInt32 mBytesPerFrame;
    UInt32 mChannelsPerFrame;
    UInt32 mBitsPerChannel;
    UInt32 mReserved;
};

struct SMPTETime {
    SInt16 mSubframes;
    SInt16 mSubframeDivisor;
    UInt32 mCounter;
    UInt32 mType;
    UInt32 mFlags;
    SInt16 mHours;
    SInt16 mMinutes;
    SInt16 mSeconds;
    SInt16 mFrames;
};

struct AudioTimeStamp {
    Float64 mSampleTime;
    UInt64 mHostTime;
    Float64 mRateScalar;
    UInt64 mWordClockTime;
    SMPTETime mSMPTETime;
    UInt32 mFlags;
    UInt32 mReserved;
};

constexpr UInt32 kAudioTimeStampSampleTimeValid = 1U << 0;
constexpr UInt32 kAudioTimeStampHostTimeValid = 1U << 1;

// Objects.
constexpr AudioObjectID kAudioObjectUnknown = 0;
constexpr AudioObjectID kAudioObjectSystemObject = 1;

// Scopes and elements.
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeGlobal = mac::fourcc("glob");
constexpr AudioObjectPropertyScope kAudioDevicePropertyScopeInput = mac::fourcc("inpt");
constexpr AudioObjectPropertyScope kAudioDevicePropertyScopeOutput = mac::fourcc("outp");
constexpr AudioObjectPropertyElement kAudioObjectPropertyElementMain = 0;

// Selectors of the system object.
constexpr AudioObjectPropertySelector kAudioHardwarePropertyDevices = mac::fourcc("dev#");
constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultInputDevice = mac::fourcc("dIn ");
constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultOutputDevice = mac::fourcc("dOut");
constexpr AudioObjectPropertySelector kAudioHardwarePropertyProcessObjectList = mac::fourcc("prs#");
// Selectors of devices and other objects.
constexpr AudioObjectPropertySelector kAudioObjectPropertyName = mac::fourcc("lnam");
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceUID = mac::fourcc("uid ");
constexpr AudioObjectPropertySelector kAudioDevicePropertyStreamConfiguration = mac::fourcc("slay");
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsAlive = mac::fourcc("livn");
// Float64: the rate the device runs at, and the rate of the frames its I/O procedures get.
constexpr AudioObjectPropertySelector kAudioDevicePropertyNominalSampleRate = mac::fourcc("nsrt");
// UInt32: the frames of each I/O cycle.
constexpr AudioObjectPropertySelector kAudioDevicePropertyBufferFrameSize = mac::fourcc("fsiz");
// Selectors of process objects and taps.
constexpr AudioObjectPropertySelector kAudioProcessPropertyPID = mac::fourcc("ppid");
// UInt32: non-zero while the process runs its output, whatever it plays.
constexpr AudioObjectPropertySelector kAudioProcessPropertyIsRunningOutput = mac::fourcc("piro");
constexpr AudioObjectPropertySelector kAudioTapPropertyFormat = mac::fourcc("tfmt");

// Formats.
constexpr AudioFormatID kAudioFormatLinearPCM = mac::fourcc("lpcm");
constexpr AudioFormatFlags kAudioFormatFlagIsFloat = 1U << 0;
constexpr AudioFormatFlags kAudioFormatFlagIsBigEndian = 1U << 1;
constexpr AudioFormatFlags kAudioFormatFlagIsSignedInteger = 1U << 2;
constexpr AudioFormatFlags kAudioFormatFlagIsPacked = 1U << 3;
constexpr AudioFormatFlags kAudioFormatFlagIsAlignedHigh = 1U << 4;
constexpr AudioFormatFlags kAudioFormatFlagIsNonInterleaved = 1U << 5;
constexpr AudioFormatFlags kAudioFormatFlagIsNonMixable = 1U << 6;

// Statuses.
constexpr OSStatus kAudioHardwareNoError = 0;
constexpr OSStatus kAudio_ParamError = -50;
constexpr OSStatus kAudioHardwareNotRunningError = mac::fourcc("stop");
constexpr OSStatus kAudioHardwareUnspecifiedError = mac::fourcc("what");
constexpr OSStatus kAudioHardwareUnknownPropertyError = mac::fourcc("who?");
constexpr OSStatus kAudioHardwareBadPropertySizeError = mac::fourcc("!siz");
constexpr OSStatus kAudioHardwareIllegalOperationError = mac::fourcc("nope");
constexpr OSStatus kAudioHardwareBadObjectError = mac::fourcc("!obj");
constexpr OSStatus kAudioHardwareBadDeviceError = mac::fourcc("!dev");
constexpr OSStatus kAudioHardwareUnsupportedOperationError = mac::fourcc("unop");
constexpr OSStatus kAudioDeviceUnsupportedFormatError = mac::fourcc("!dat");

// Property access. A property the object lacks answers kAudioHardwareUnknownPropertyError,
// an unknown object kAudioHardwareBadObjectError, a buffer too small for the value
// kAudioHardwareBadPropertySizeError. CFString values belong to the caller.
OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* outDataSize);
OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* ioDataSize,
                                    void* outData);
// Changes a settable property (an aggregate device's nominal sample rate, for one). A
// property that cannot be set answers kAudioHardwareUnknownPropertyError, a value of the
// wrong size kAudioHardwareBadPropertySizeError, a rate the device cannot run at
// kAudioDeviceUnsupportedFormatError.
OSStatus AudioObjectSetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32 inDataSize,
                                    const void* inData);

// Aggregate devices. Made with mac::AudioHardwareCreateAggregateDevice from a
// description with the keys below.
OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID inDeviceID);

#define kAudioAggregateDeviceNameKey "name"
#define kAudioAggregateDeviceUIDKey "uid"
#define kAudioAggregateDeviceIsPrivateKey "private"
#define kAudioAggregateDeviceTapAutoStartKey "tapautostart"
#define kAudioAggregateDeviceTapListKey "taps"
#define kAudioSubTapUIDKey "uid"
#define kAudioSubTapDriftCompensationKey "drift"

// Device I/O procedures.
using AudioDeviceIOProc = OSStatus (*)(AudioObjectID inDevice, const AudioTimeStamp* inNow,
                                       const AudioBufferList* inInputData, const AudioTimeStamp* inInputTime,
                                       AudioBufferList* outOutputData, const AudioTimeStamp* inOutputTime,
                                       void* inClientData);
// The handle of one registration. A function pointer type in the SDK; the tool only
// compares it with null and hands it back, so the stand-in's opaque pointer serves.
using AudioDeviceIOProcID = struct OpaqueAudioDeviceIOProcID*;

OSStatus AudioDeviceCreateIOProcID(AudioObjectID inDevice, AudioDeviceIOProc inProc, void* inClientData,
                                   AudioDeviceIOProcID* outIOProcID);
OSStatus AudioDeviceDestroyIOProcID(AudioObjectID inDevice, AudioDeviceIOProcID inIOProcID);
OSStatus AudioDeviceStart(AudioObjectID inDevice, AudioDeviceIOProcID inProcID);
OSStatus AudioDeviceStop(AudioObjectID inDevice, AudioDeviceIOProcID inProcID);
}

#endif

namespace mac {

class TapDescription;
class Dictionary;

// Process taps exist from macOS 14.2 on, and the SDK declares their two functions for
// Objective-C only, so the tool reaches both through these. On an older system they
// answer kAudioHardwareUnsupportedOperationError and call nothing.
//
// AudioHardwareCreateProcessTap with the tap's description (a CATapDescription on a Mac).
OSStatus AudioHardwareCreateProcessTap(const TapDescription& description, AudioObjectID* outTapID);
// AudioHardwareDestroyProcessTap.
OSStatus AudioHardwareDestroyProcessTap(AudioObjectID inTapID);

// AudioHardwareCreateAggregateDevice with the device's description (a CFDictionary on a
// Mac), keyed by the kAudioAggregateDevice... and kAudioSubTap... keys.
OSStatus AudioHardwareCreateAggregateDevice(const Dictionary& description, AudioObjectID* outDeviceID);

// What an AudioObjectPropertyListenerBlock does: called with the addresses whose values
// changed, directly on a thread of the system's. It must not block.
using AudioObjectPropertyListenerFunction =
    std::function<void(UInt32 inNumberAddresses, const AudioObjectPropertyAddress* inAddresses)>;

// An AudioObjectPropertyListenerBlock (a block on a Mac), made once from a function. A
// copy refers to the same block: the one added is the one to remove.
class PropertyListenerBlock {
public:
    struct Impl;
    PropertyListenerBlock() = default;
    explicit PropertyListenerBlock(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    static PropertyListenerBlock make(AudioObjectPropertyListenerFunction function);

    explicit operator bool() const { return impl_ != nullptr; }
    const std::shared_ptr<Impl>& impl() const { return impl_; }

private:
    std::shared_ptr<Impl> impl_;
};

// AudioObjectAddPropertyListenerBlock and AudioObjectRemovePropertyListenerBlock with no
// dispatch queue: the block is called directly, on a thread of the system's. The queue is
// not a parameter here because a dispatch queue is an Objective-C object type in the
// backend's Objective-C++ and a plain pointer type in the tool's C++, so a C++ function
// taking one would not be the same function in the two.
OSStatus AudioObjectAddPropertyListenerBlock(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                             const PropertyListenerBlock& inListener);
OSStatus AudioObjectRemovePropertyListenerBlock(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                                const PropertyListenerBlock& inListener);

}  // namespace mac
