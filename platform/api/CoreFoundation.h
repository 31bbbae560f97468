// Core Foundation strings and booleans as the tool uses them.
//
// A CFString holds UTF-16 code units, as on a Mac, so it can hold text that has no
// UTF-8 form (a lone surrogate) and text with embedded U+0000. Reference counted:
// the Create/Copy rule applies, CFRelease gives a reference back.
#pragma once

#include "platform/api/MacTypes.h"

#if defined(__APPLE__)
#include <CoreFoundation/CoreFoundation.h>
#else

extern "C" {

using CFIndex = long;
using CFTypeRef = const void*;
using CFStringEncoding = UInt32;
using CFAllocatorRef = const struct __CFAllocator*;
using CFStringRef = const struct __CFString*;
using CFBooleanRef = const struct __CFBoolean*;
using CFDictionaryRef = const struct __CFDictionary*;
using CFRunLoopRef = struct __CFRunLoop*;

constexpr CFStringEncoding kCFStringEncodingUTF8 = 0x08000100;
constexpr CFIndex kCFNotFound = -1;
extern const CFAllocatorRef kCFAllocatorDefault;

extern const CFBooleanRef kCFBooleanTrue;
extern const CFBooleanRef kCFBooleanFalse;

// NULL when cStr is not valid in the encoding.
CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* cStr, CFStringEncoding encoding);
// Length in UTF-16 code units.
CFIndex CFStringGetLength(CFStringRef theString);
// Upper bound of bytes for `length` code units; kCFNotFound on overflow.
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
// Writes the text and a terminating zero byte; false when the text has no form in the
// encoding or the buffer (terminator included) is too small.
Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize, CFStringEncoding encoding);
CFTypeRef CFRetain(CFTypeRef cf);
void CFRelease(CFTypeRef cf);

// A constant string: never freed, CFRetain/CFRelease on it are harmless.
CFStringRef __CFStringMakeConstantString(const char* cStr);
}

#define CFSTR(text) __CFStringMakeConstantString("" text "")

#endif
