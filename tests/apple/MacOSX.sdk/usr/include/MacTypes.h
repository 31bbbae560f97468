// Compile-check declarations (not Apple's header): the scalar types of MacTypes.h with
// their LP64 widths, as Apple's documentation for each lists them (UInt32 "unsigned int",
// OSStatus "SInt32", Boolean "unsigned char", FourCharCode "UInt32").
#pragma once
typedef unsigned char UInt8;
typedef signed char SInt8;
typedef unsigned short UInt16;
typedef signed short SInt16;
typedef unsigned int UInt32;
typedef signed int SInt32;
typedef unsigned long long UInt64;
typedef signed long long SInt64;
typedef float Float32;
typedef double Float64;
typedef unsigned char Boolean;
typedef SInt32 OSStatus;
typedef SInt16 OSErr;
typedef UInt32 FourCharCode;
typedef FourCharCode OSType;
enum { noErr = 0 };
