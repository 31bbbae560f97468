// Compile-check declarations (not Apple's header): the Core Audio hardware object model as
// far as the tool uses it, as Apple's Core Audio documentation declares it
// (developer.apple.com/documentation/coreaudio/<name>): objects, property addresses and
// the property calls, the selectors and statuses with their four-character codes,
// aggregate devices and their description keys, and device I/O procedures. Plain C.
// kAudioObjectPropertyElementMain is documented from macOS 12.0 (it replaced
// ...ElementMaster); the process object and tap selectors carry no availability of
// their own, the tap functions do (AudioHardwareTapping.h).
#pragma once
#include <CoreAudioTypes/CoreAudioTypes.h>
#include <CoreFoundation/CoreFoundation.h>
#include <dispatch/dispatch.h>
#include <os/availability.h>
#ifdef __cplusplus
extern "C" {
#endif
// Declares the C vocabulary for talking to the audio hardware. An object id plus a selector, scope
// and element names one property, and the property calls move its raw bytes, so the caller must
// supply a buffer that matches the selector. An aggregate device is built from a dictionary, then
// an I/O procedure is registered on it and started. Teardown runs in reverse: stop, destroy the
// procedure id, destroy the device. The calls report through an OSStatus, with results going
// through out pointers.
typedef UInt32 AudioObjectID;
// A plain alias: a device id can go to any call that takes an object id, and the compiler will not
// catch the wrong kind of object being passed.
typedef AudioObjectID AudioDeviceID;
typedef UInt32 AudioClassID;
typedef UInt32 AudioObjectPropertySelector;
typedef UInt32 AudioObjectPropertyScope;
typedef UInt32 AudioObjectPropertyElement;

struct AudioObjectPropertyAddress {
    AudioObjectPropertySelector mSelector;
    AudioObjectPropertyScope mScope;
    AudioObjectPropertyElement mElement;
};
typedef struct AudioObjectPropertyAddress AudioObjectPropertyAddress;

// Zero is never a live object, so it can stand for "none" in an id variable. Hardware-wide
// properties, such as the device list and the default devices, are asked of object 1.
enum : AudioObjectID { kAudioObjectUnknown = 0, kAudioObjectSystemObject = 1 };

// Clang packs a four-character constant with its first character in the highest byte, so 'glob' is
// 0x676C6F62.
enum : AudioObjectPropertyScope {
    kAudioObjectPropertyScopeGlobal = 'glob',
    kAudioObjectPropertyScopeInput = 'inpt',
    kAudioObjectPropertyScopeOutput = 'outp',
    kAudioDevicePropertyScopeInput = kAudioObjectPropertyScopeInput,
    kAudioDevicePropertyScopeOutput = kAudioObjectPropertyScopeOutput,
};

enum : AudioObjectPropertyElement {
    // The attribute applies to the name only. The value 0 is compiled in, so no symbol has to
    // exist at run time on an older system.
    kAudioObjectPropertyElementMain API_AVAILABLE(macos(12.0)) = 0,
};

enum : AudioObjectPropertySelector {
    kAudioObjectPropertyName = 'lnam',
    kAudioHardwarePropertyDevices = 'dev#',
    // The trailing space is part of the code: 'dIn ' is 0x64496E20, while three characters would
    // give 0x0064496E, a different selector.
    kAudioHardwarePropertyDefaultInputDevice = 'dIn ',
    kAudioHardwarePropertyDefaultOutputDevice = 'dOut',
    kAudioHardwarePropertyProcessObjectList = 'prs#',
    // The process id goes in as the qualifier, not through the data buffer; the data that comes
    // back is an object id.
    kAudioHardwarePropertyTranslatePIDToProcessObject = 'id2p',
    kAudioDevicePropertyDeviceUID = 'uid ',
    kAudioDevicePropertyDeviceIsAlive = 'livn',
    // The result is an AudioBufferList of variable length, so ask for its size first and allocate
    // that many bytes rather than sizeof(AudioBufferList).
    kAudioDevicePropertyStreamConfiguration = 'slay',
    kAudioDevicePropertyNominalSampleRate = 'nsrt',
    kAudioDevicePropertyBufferFrameSize = 'fsiz',
    kAudioProcessPropertyPID = 'ppid',
    kAudioProcessPropertyBundleID = 'pbid',
    kAudioProcessPropertyIsRunning = 'pir?',
    kAudioProcessPropertyIsRunningOutput = 'piro',
    kAudioTapPropertyUID = 'tuid',
    kAudioTapPropertyDescription = 'tdsc',
    kAudioTapPropertyFormat = 'tfmt',
};

// OSStatus is signed, but ASCII characters leave the top bit clear, so these codes are positive:
// 'what' is 0x77686174. A test for failure must compare with 0, not look for negative values.
enum : OSStatus {
    kAudioHardwareNoError = 0,
    kAudioHardwareNotRunningError = 'stop',
    kAudioHardwareUnspecifiedError = 'what',
    kAudioHardwareUnknownPropertyError = 'who?',
    kAudioHardwareBadPropertySizeError = '!siz',
    kAudioHardwareIllegalOperationError = 'nope',
    kAudioHardwareBadObjectError = '!obj',
    kAudioHardwareBadDeviceError = '!dev',
    kAudioHardwareBadStreamError = '!str',
    kAudioHardwareUnsupportedOperationError = 'unop',
    kAudioHardwareNotReadyError = 'nrdy',
    kAudioDeviceUnsupportedFormatError = '!dat',
    kAudioDevicePermissionsError = '!hog',
};

// The size is in bytes. For a list of ids, divide by sizeof(AudioObjectID): 12 bytes mean 3
// objects. The list can change before the data is fetched.
OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* outDataSize)
    API_AVAILABLE(macos(10.0));
// ioDataSize works both ways: it carries the buffer's capacity in and the number of bytes written
// out. Reset it before reusing it in another call, and count list entries from the returned value.
OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* ioDataSize,
                                    void* outData) API_AVAILABLE(macos(10.0));
OSStatus AudioObjectSetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32 inDataSize,
                                    const void* inData) API_AVAILABLE(macos(10.0));

// Property listener blocks (AudioObjectPropertyListenerBlock, AudioObjectAddPropertyListenerBlock,
// AudioObjectRemovePropertyListenerBlock): only where the language has blocks. A null queue
// means the block is called directly on a thread of the system's.
#if defined(__BLOCKS__)
typedef void (^AudioObjectPropertyListenerBlock)(UInt32 inNumberAddresses,
                                                 const AudioObjectPropertyAddress* inAddresses);
OSStatus AudioObjectAddPropertyListenerBlock(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                             dispatch_queue_t inDispatchQueue,
                                             AudioObjectPropertyListenerBlock inListener) API_AVAILABLE(macos(10.7));
// Removal matches the address, queue and block given when adding, so keep the same block object;
// writing the same literal again makes another block.
OSStatus AudioObjectRemovePropertyListenerBlock(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                                dispatch_queue_t inDispatchQueue,
                                                AudioObjectPropertyListenerBlock inListener)
    API_AVAILABLE(macos(10.7));
#endif

// Aggregate devices.
#define kAudioAggregateDeviceNameKey "name"
// This has the same text as kAudioSubTapUIDKey, but the two belong to different dictionaries: this
// one to the device description, the other to an entry of its tap list. These keys are C literals,
// which CFSTR can wrap.
#define kAudioAggregateDeviceUIDKey "uid"
#define kAudioAggregateDeviceIsPrivateKey "private"
#define kAudioAggregateDeviceTapListKey "taps"
#define kAudioAggregateDeviceTapAutoStartKey "tapautostart"
#define kAudioSubTapUIDKey "uid"
#define kAudioSubTapDriftCompensationKey "drift"
// On success the caller owns the new device and must pair this with
// AudioHardwareDestroyAggregateDevice.
OSStatus AudioHardwareCreateAggregateDevice(CFDictionaryRef inDescription, AudioObjectID* outDeviceID)
    API_AVAILABLE(macos(10.9));
OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID inDeviceID) API_AVAILABLE(macos(10.9));

// Device I/O procedures. The handle of a registration is the procedure's own type.
typedef OSStatus (*AudioDeviceIOProc)(AudioObjectID inDevice, const AudioTimeStamp* inNow,
                                      const AudioBufferList* inInputData, const AudioTimeStamp* inInputTime,
                                      AudioBufferList* outOutputData, const AudioTimeStamp* inOutputTime,
                                      void* inClientData);
typedef AudioDeviceIOProc AudioDeviceIOProcID;
// inClientData is handed back to the procedure as given, so what it points to must stay alive
// until the procedure can no longer run. Use the id written to outIOProcID for the later calls.
OSStatus AudioDeviceCreateIOProcID(AudioObjectID inDevice, AudioDeviceIOProc inProc, void* inClientData,
                                   AudioDeviceIOProcID* outIOProcID) API_AVAILABLE(macos(10.5));
OSStatus AudioDeviceDestroyIOProcID(AudioObjectID inDevice, AudioDeviceIOProcID inIOProcID)
    API_AVAILABLE(macos(10.5));
// The procedure is then called on an audio I/O thread, so the state it reads must be ready before
// this call.
OSStatus AudioDeviceStart(AudioObjectID inDevice, AudioDeviceIOProcID inProcID) API_AVAILABLE(macos(10.0));
OSStatus AudioDeviceStop(AudioObjectID inDevice, AudioDeviceIOProcID inProcID) API_AVAILABLE(macos(10.0));
#ifdef __cplusplus
}
#endif
