// Compile-check declarations (not Apple's header): AVAudioFormat, AVAudioPCMBuffer and
// AVAudioConverter as far as the backend uses them, as Apple's AVFAudio documentation
// declares them (developer.apple.com/documentation/avfaudio/<class>); all from macOS
// 10.10 or 10.11. AVFAudio is Objective-C throughout.
#pragma once
#if !defined(__OBJC__)
#error "AVFAudio is an Objective-C framework: include it from Objective-C++ (.mm) only"
#endif
#import <Foundation/Foundation.h>
#include <CoreAudioTypes/CoreAudioTypes.h>
#include <stdint.h>

typedef uint32_t AVAudioFrameCount;
typedef uint32_t AVAudioPacketCount;
typedef uint32_t AVAudioChannelCount;

typedef NS_ENUM(NSUInteger, AVAudioCommonFormat){
    AVAudioOtherFormat = 0,      AVAudioPCMFormatFloat32 = 1, AVAudioPCMFormatFloat64 = 2,
    AVAudioPCMFormatInt16 = 3,   AVAudioPCMFormatInt32 = 4,
};

API_AVAILABLE(macos(10.10))
@interface AVAudioFormat : NSObject
- (instancetype)initWithStreamDescription:(const AudioStreamBasicDescription*)asbd;
- (instancetype)initWithCommonFormat:(AVAudioCommonFormat)format
                          sampleRate:(double)sampleRate
                            channels:(AVAudioChannelCount)channels
                         interleaved:(BOOL)interleaved;
@property(readonly) const AudioStreamBasicDescription* streamDescription;
@property(readonly) double sampleRate;
@property(readonly) AVAudioChannelCount channelCount;
@end

API_AVAILABLE(macos(10.10))
@interface AVAudioBuffer : NSObject
@property(readonly) AVAudioFormat* format;
@property(readonly) const AudioBufferList* audioBufferList;
@property(readonly) AudioBufferList* mutableAudioBufferList;
@end

// initWithPCMFormat:frameCapacity: raises for a format that is not PCM and answers nil
// for zero bytes per frame or a byte capacity beyond a uint32_t; setting frameLength
// beyond frameCapacity raises.
API_AVAILABLE(macos(10.10))
@interface AVAudioPCMBuffer : AVAudioBuffer
- (instancetype)initWithPCMFormat:(AVAudioFormat*)format frameCapacity:(AVAudioFrameCount)frameCapacity;
@property(readonly) AVAudioFrameCount frameCapacity;
@property AVAudioFrameCount frameLength;
@end

typedef NS_ENUM(NSInteger, AVAudioConverterInputStatus){
    AVAudioConverterInputStatus_HaveData = 0,
    AVAudioConverterInputStatus_NoDataNow = 1,
    AVAudioConverterInputStatus_EndOfStream = 2,
};

typedef NS_ENUM(NSInteger, AVAudioConverterOutputStatus){
    AVAudioConverterOutputStatus_HaveData = 0,
    AVAudioConverterOutputStatus_InputRanDry = 1,
    AVAudioConverterOutputStatus_EndOfStream = 2,
    AVAudioConverterOutputStatus_Error = 3,
};

typedef AVAudioBuffer* (^AVAudioConverterInputBlock)(AVAudioPacketCount inNumberOfPackets,
                                                     AVAudioConverterInputStatus* outStatus);

// downmix: NO by default, when the converter maps channels instead of mixing them.
API_AVAILABLE(macos(10.11))
@interface AVAudioConverter : NSObject
- (instancetype)initFromFormat:(AVAudioFormat*)fromFormat toFormat:(AVAudioFormat*)toFormat;
- (void)reset;
@property BOOL downmix;
- (AVAudioConverterOutputStatus)convertToBuffer:(AVAudioBuffer*)outputBuffer
                                          error:(NSError**)outError
                             withInputFromBlock:(AVAudioConverterInputBlock)inputBlock;
@end
