// Compile-check declarations (not Apple's header): the root class and protocol, with the
// messages the backend sends (Apple's NSObject documentation).
#pragma once
#import <objc/objc.h>
#include <os/availability.h>
@class NSString;
@protocol NSObject
- (BOOL)isEqual:(id)object;
- (Class)class;
- (instancetype)self;
@property(readonly, copy) NSString* description;
@end
__attribute__((objc_root_class))
@interface NSObject <NSObject> {
    Class isa;
}
+ (instancetype)alloc;
+ (instancetype)new;
- (instancetype)init;
+ (Class)class;
@end
