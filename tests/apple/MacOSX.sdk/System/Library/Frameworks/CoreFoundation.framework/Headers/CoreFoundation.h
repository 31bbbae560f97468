// Compile-check declarations (not Apple's header): the Core Foundation types and calls the
// tool uses, as Apple's Core Foundation documentation declares them
// (developer.apple.com/documentation/corefoundation/<name>). CFSTR is the compiler's
// constant-string builtin, as in the SDK. Plain C: C and C++ see all of it.
#pragma once
#include <MacTypes.h>
#include <os/availability.h>
#include <stdbool.h>
#ifdef __cplusplus
extern "C" {
#endif
typedef signed long CFIndex;
typedef unsigned long CFOptionFlags;
typedef const void* CFTypeRef;
typedef UInt32 CFStringEncoding;
typedef const struct __CFAllocator* CFAllocatorRef;
typedef const struct __CFString* CFStringRef;
typedef const struct __CFBoolean* CFBooleanRef;
typedef const struct __CFDictionary* CFDictionaryRef;
typedef const struct __CFArray* CFArrayRef;
typedef struct __CFRunLoop* CFRunLoopRef;
enum { kCFStringEncodingUTF8 = 0x08000100 };
enum { kCFNotFound = -1 };
extern const CFAllocatorRef kCFAllocatorDefault;
extern const CFBooleanRef kCFBooleanTrue;
extern const CFBooleanRef kCFBooleanFalse;
CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* cStr, CFStringEncoding encoding);
CFIndex CFStringGetLength(CFStringRef theString);
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize, CFStringEncoding encoding);
CFTypeRef CFRetain(CFTypeRef cf);
void CFRelease(CFTypeRef cf);
#define CFSTR(cStr) ((CFStringRef)__builtin___CFStringMakeConstantString("" cStr ""))
#ifdef __cplusplus
}
#endif
