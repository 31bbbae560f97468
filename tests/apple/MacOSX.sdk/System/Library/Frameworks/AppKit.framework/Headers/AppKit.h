// Compile-check declarations (not Apple's header): NSRunningApplication and NSWorkspace as
// far as the backend uses them, as Apple's AppKit documentation declares them
// (developer.apple.com/documentation/appkit/nsrunningapplication, .../nsworkspace). AppKit
// is Objective-C throughout.
#pragma once
#if !defined(__OBJC__)
#error "AppKit is an Objective-C framework: include it from Objective-C++ (.mm) only"
#endif
#import <Foundation/Foundation.h>
#include <sys/types.h>

API_AVAILABLE(macos(10.6))
@interface NSRunningApplication : NSObject
+ (instancetype)runningApplicationWithProcessIdentifier:(pid_t)pid;
@property(readonly) pid_t processIdentifier;
@property(readonly, copy) NSString* bundleIdentifier;
@property(readonly, copy) NSURL* executableURL;
@property(readonly, copy) NSURL* bundleURL;
@end

@interface NSWorkspace : NSObject
@property(class, readonly, strong) NSWorkspace* sharedWorkspace;
- (NSURL*)URLForApplicationWithBundleIdentifier:(NSString*)bundleIdentifier API_AVAILABLE(macos(10.6));
@property(readonly, copy) NSArray<NSRunningApplication*>* runningApplications API_AVAILABLE(macos(10.6));
@end
