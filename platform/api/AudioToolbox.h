// Audio Toolbox output audio queues with time-pitch.
#pragma once

#include "platform/api/CoreAudio.h"

#if defined(__APPLE__)
#include <AudioToolbox/AudioToolbox.h>
#else

extern "C" {

using AudioQueueRef = struct OpaqueAudioQueue*;
using AudioQueueTimelineRef = struct OpaqueAudioQueueTimeline*;
using AudioQueuePropertyID = UInt32;
using AudioQueueParameterID = UInt32;
using AudioQueueParameterValue = Float32;

struct AudioStreamPacketDescription {
    SInt64 mStartOffset;
    UInt32 mVariableFramesInPacket;
    UInt32 mDataByteSize;
};

struct AudioQueueBuffer {
    const UInt32 mAudioDataBytesCapacity;
    void* const mAudioData;
    UInt32 mAudioDataByteSize;
    void* mUserData;
    const UInt32 mPacketDescriptionCapacity;
    AudioStreamPacketDescription* const mPacketDescriptions;
    UInt32 mPacketDescriptionCount;
};
using AudioQueueBufferRef = AudioQueueBuffer*;

struct AudioQueueParameterEvent {
    AudioQueueParameterID mID;
    AudioQueueParameterValue mValue;
};

// Called on the queue's own thread once for every buffer the queue has finished with.
using AudioQueueOutputCallback = void (*)(void* inUserData, AudioQueueRef inAQ, AudioQueueBufferRef inBuffer);

// Properties.
constexpr AudioQueuePropertyID kAudioQueueProperty_CurrentDevice = mac::fourcc("aqcd");    // CFStringRef (device UID)
constexpr AudioQueuePropertyID kAudioQueueProperty_EnableTimePitch = mac::fourcc("q_tp");  // UInt32
constexpr AudioQueuePropertyID kAudioQueueProperty_TimePitchAlgorithm = mac::fourcc("qtpa");  // UInt32
constexpr AudioQueuePropertyID kAudioQueueProperty_TimePitchBypass = mac::fourcc("qtpb");     // UInt32
constexpr AudioQueuePropertyID kAudioQueueProperty_IsRunning = mac::fourcc("aqrn");           // UInt32, read only
constexpr UInt32 kAudioQueueTimePitchAlgorithm_Spectral = mac::fourcc("spec");
constexpr UInt32 kAudioQueueTimePitchAlgorithm_TimeDomain = mac::fourcc("tido");
constexpr UInt32 kAudioQueueTimePitchAlgorithm_Varispeed = mac::fourcc("vspd");

// Parameters.
constexpr AudioQueueParameterID kAudioQueueParam_Volume = 1;
constexpr AudioQueueParameterID kAudioQueueParam_PlayRate = 2;
constexpr AudioQueueParameterID kAudioQueueParam_Pitch = 3;

// Statuses.
constexpr OSStatus kAudioQueueErr_InvalidBuffer = -66687;
constexpr OSStatus kAudioQueueErr_BufferEmpty = -66686;
constexpr OSStatus kAudioQueueErr_DisposalPending = -66685;
constexpr OSStatus kAudioQueueErr_InvalidProperty = -66684;
constexpr OSStatus kAudioQueueErr_InvalidPropertySize = -66683;
constexpr OSStatus kAudioQueueErr_InvalidParameter = -66682;
constexpr OSStatus kAudioQueueErr_CannotStart = -66681;
constexpr OSStatus kAudioQueueErr_InvalidDevice = -66680;
constexpr OSStatus kAudioQueueErr_BufferInQueue = -66679;
constexpr OSStatus kAudioQueueErr_InvalidRunState = -66678;
constexpr OSStatus kAudioQueueErr_InvalidQueueType = -66677;
constexpr OSStatus kAudioQueueErr_InvalidPropertyValue = -66675;
constexpr OSStatus kAudioQueueErr_QueueInvalidated = -66671;
constexpr OSStatus kAudioQueueErr_EnqueueDuringReset = -66632;

// With inCallbackRunLoop null, callbacks run on the queue's own thread.
OSStatus AudioQueueNewOutput(const AudioStreamBasicDescription* inFormat, AudioQueueOutputCallback inCallbackProc,
                             void* inUserData, CFRunLoopRef inCallbackRunLoop, CFStringRef inCallbackRunLoopMode,
                             UInt32 inFlags, AudioQueueRef* outAQ);
// No callback runs after AudioQueueDispose has returned.
OSStatus AudioQueueDispose(AudioQueueRef inAQ, Boolean inImmediate);
OSStatus AudioQueueAllocateBuffer(AudioQueueRef inAQ, UInt32 inBufferByteSize, AudioQueueBufferRef* outBuffer);
OSStatus AudioQueueFreeBuffer(AudioQueueRef inAQ, AudioQueueBufferRef inBuffer);
OSStatus AudioQueueEnqueueBufferWithParameters(AudioQueueRef inAQ, AudioQueueBufferRef inBuffer,
                                               UInt32 inNumPacketDescs,
                                               const AudioStreamPacketDescription* inPacketDescs,
                                               UInt32 inTrimFramesAtStart, UInt32 inTrimFramesAtEnd,
                                               UInt32 inNumParamValues, const AudioQueueParameterEvent* inParamValues,
                                               const AudioTimeStamp* inStartTime, AudioTimeStamp* outActualStartTime);
OSStatus AudioQueueStart(AudioQueueRef inAQ, const AudioTimeStamp* inStartTime);
// Immediate stop returns every enqueued buffer through the callback before returning
// and sets the timeline back to zero.
OSStatus AudioQueueStop(AudioQueueRef inAQ, Boolean inImmediate);
// A timeline object is the only way to learn of discontinuities in the queue's sample
// timeline (a device change or a queue that was late). Disposing of the queue disposes
// of its timelines.
OSStatus AudioQueueCreateTimeline(AudioQueueRef inAQ, AudioQueueTimelineRef* outTimeline);
OSStatus AudioQueueDisposeTimeline(AudioQueueRef inAQ, AudioQueueTimelineRef inTimeline);
// The sample time counts from the queue's start. Fails while the queue is not running.
// outTimelineDiscontinuity is set only when inTimeline is not null: true once for each
// discontinuity since that timeline last reported.
OSStatus AudioQueueGetCurrentTime(AudioQueueRef inAQ, AudioQueueTimelineRef inTimeline, AudioTimeStamp* outTimeStamp,
                                  Boolean* outTimelineDiscontinuity);
OSStatus AudioQueueSetProperty(AudioQueueRef inAQ, AudioQueuePropertyID inID, const void* inData, UInt32 inDataSize);
OSStatus AudioQueueGetProperty(AudioQueueRef inAQ, AudioQueuePropertyID inID, void* outData, UInt32* ioDataSize);
OSStatus AudioQueueSetParameter(AudioQueueRef inAQ, AudioQueueParameterID inParamID, AudioQueueParameterValue inValue);
}

#endif
