// Compile-check declarations (not Apple's header): CATapDescription as far as the backend
// uses it, as Apple's documentation declares it
// (developer.apple.com/documentation/coreaudio/catapdescription): the class and its
// initialisers are documented as available from macOS 12.0, although taps themselves
// need 14.2. Objective-C only.
#pragma once
#if !defined(__OBJC__)
#error "CATapDescription is an Objective-C class: include it from Objective-C++ (.mm) only"
#endif
#import <Foundation/Foundation.h>

typedef NS_ENUM(NSInteger, CATapMuteBehavior){
    CATapUnmuted = 0,
    CATapMuted = 1,
    CATapMutedWhenTapped = 2,
};

API_AVAILABLE(macos(12.0))
@interface CATapDescription : NSObject
- (instancetype)initMonoMixdownOfProcesses:(NSArray<NSNumber*>*)processesObjectIDsToIncludeInTap;
- (instancetype)initStereoMixdownOfProcesses:(NSArray<NSNumber*>*)processesObjectIDsToIncludeInTap;
- (instancetype)initStereoGlobalTapButExcludeProcesses:(NSArray<NSNumber*>*)processesObjectIDsToExcludeFromTap;
@property(copy) NSString* name;
@property(copy) NSArray<NSNumber*>* processes;
@property(getter=isPrivate) BOOL privateTap;
@property(getter=isExclusive) BOOL exclusive;
@property(getter=isMono) BOOL mono;
@property CATapMuteBehavior muteBehavior;
@property(strong) NSUUID* UUID;
@end
