// Compile-check declarations (not Apple's header): the Foundation classes and members the
// backend uses, each as Apple's Foundation documentation declares it
// (developer.apple.com/documentation/foundation/<class>). Foundation is Objective-C
// throughout; C++ that includes it does not compile, on a Mac or here.
#pragma once
#if !defined(__OBJC__)
#error "Foundation is an Objective-C framework: include it from Objective-C++ (.mm) only"
#endif
#import <objc/NSObject.h>
#include <CoreFoundation/CoreFoundation.h>
#include <os/availability.h>

// Declares the Objective-C objects that carry values between C code and the frameworks: text,
// bytes, numbers, collections, errors and versions. C data goes in through the factory and init
// methods and comes back through read-only properties. Mutable collections are filled one element
// at a time and can be passed wherever their immutable parents are expected.
typedef long NSInteger;
typedef unsigned long NSUInteger;
// Declares the enum with its fixed width, then opens its definition, so a typedef before the macro
// names the type and the braces after it supply the values.
#define NS_ENUM(type, name) enum name : type name; enum name : type

// Lets signatures name a class before its interface appears, as NSString does with NSData.
@class NSString, NSArray, NSDictionary, NSData, NSURL, NSUUID, NSError;

@protocol NSCopying
- (id)copyWithZone:(void*)zone;
@end

typedef struct {
    unsigned long state;
    __unsafe_unretained id* itemsPtr;
    // A for-in loop watches the value behind this pointer and raises an exception if it changes,
    // so a collection must not be modified while it is being enumerated.
    unsigned long* mutationsPtr;
    unsigned long extra[5];
} NSFastEnumerationState;

// This is what for-in calls: each call hands over a batch of objects, and a return of 0 ends the
// loop.
@protocol NSFastEnumeration
- (NSUInteger)countByEnumeratingWithState:(NSFastEnumerationState*)state
                                  objects:(__unsafe_unretained id[])buffer
                                    count:(NSUInteger)len;
@end

// NSString (documentation: NSString, initWithBytes:length:encoding:, UTF8String,
// dataUsingEncoding:).
typedef NSUInteger NSStringEncoding;
enum { NSUTF8StringEncoding = 4 };
@interface NSString : NSObject <NSCopying>
- (instancetype)initWithBytes:(const void*)bytes length:(NSUInteger)len encoding:(NSStringEncoding)encoding;
// The pointer refers to memory tied to the string or the autorelease pool; copy the bytes if they
// must last longer.
@property(readonly) const char* UTF8String;
// Counts UTF-16 units, not UTF-8 bytes: "é" as one code point has length 1 but takes 2 bytes in
// UTF8String.
@property(readonly) NSUInteger length;
- (NSData*)dataUsingEncoding:(NSStringEncoding)encoding;
@end

@interface NSData : NSObject
@property(readonly) const void* bytes;
// Counts bytes. The data has no terminating zero of its own, so always use this with the bytes
// pointer.
@property(readonly) NSUInteger length;
@end

@interface NSNumber : NSObject <NSCopying>
+ (NSNumber*)numberWithBool:(BOOL)value;
+ (NSNumber*)numberWithInt:(int)value;
+ (NSNumber*)numberWithUnsignedInt:(unsigned int)value;
+ (NSNumber*)numberWithLong:(long)value;
+ (NSNumber*)numberWithUnsignedLong:(unsigned long)value;
+ (NSNumber*)numberWithLongLong:(long long)value;
+ (NSNumber*)numberWithUnsignedLongLong:(unsigned long long)value;
+ (NSNumber*)numberWithDouble:(double)value;
@property(readonly) unsigned int unsignedIntValue;
@end

@interface NSArray<__covariant ObjectType> : NSObject <NSCopying, NSFastEnumeration>
@property(readonly) NSUInteger count;
- (ObjectType)objectAtIndex:(NSUInteger)index;
@end

@interface NSMutableArray<ObjectType> : NSArray <ObjectType>
+ (instancetype)arrayWithCapacity:(NSUInteger)numItems;
- (void)addObject:(ObjectType)anObject;
@end

@interface NSDictionary<__covariant KeyType, __covariant ObjectType> : NSObject <NSCopying, NSFastEnumeration>
@property(readonly) NSUInteger count;
- (ObjectType)objectForKey:(KeyType)aKey;
@end

@interface NSMutableDictionary<KeyType, ObjectType> : NSDictionary <KeyType, ObjectType>
+ (instancetype)dictionaryWithCapacity:(NSUInteger)numItems;
- (void)setObject:(ObjectType)anObject forKey:(KeyType<NSCopying>)aKey;
@end

typedef NSString* NSErrorDomain;
extern NSErrorDomain const NSOSStatusErrorDomain;
@interface NSError : NSObject
+ (instancetype)errorWithDomain:(NSErrorDomain)domain code:(NSInteger)code userInfo:(NSDictionary*)dict;
@property(readonly, copy) NSErrorDomain domain;
@property(readonly) NSInteger code;
@end

@interface NSException : NSObject
@property(readonly, copy) NSString* name;
// Can be nil, so check it before making a C string from it.
@property(readonly, copy) NSString* reason;
@end

// NSUUID: macOS 10.8.
API_AVAILABLE(macos(10.8))
@interface NSUUID : NSObject <NSCopying>
+ (instancetype)UUID;
@property(readonly, copy) NSString* UUIDString;
@end

@interface NSURL : NSObject <NSCopying>
+ (NSURL*)fileURLWithPath:(NSString*)path;
@property(readonly, copy) NSString* path;
@property(readonly, copy) NSString* lastPathComponent;
@property(readonly) const char* fileSystemRepresentation API_AVAILABLE(macos(10.9));
@end

// NSProcessInfo: operatingSystemVersion and isOperatingSystemAtLeastVersion: from 10.10.
typedef struct {
    // Versions compare part by part, major first: 14.2 is {14, 2, 0}, which is below {14, 10, 0}.
    NSInteger majorVersion;
    NSInteger minorVersion;
    NSInteger patchVersion;
} NSOperatingSystemVersion;
@interface NSProcessInfo : NSObject
@property(class, readonly, strong) NSProcessInfo* processInfo;
@property(readonly) NSOperatingSystemVersion operatingSystemVersion API_AVAILABLE(macos(10.10));
- (BOOL)isOperatingSystemAtLeastVersion:(NSOperatingSystemVersion)version API_AVAILABLE(macos(10.10));
@end

#ifdef __cplusplus
extern "C" {
#endif
// Returns Nil when no such class is loaded, which lets code test for a class at run time without
// linking to it.
Class NSClassFromString(NSString* aClassName);
#ifdef __cplusplus
}
#endif
