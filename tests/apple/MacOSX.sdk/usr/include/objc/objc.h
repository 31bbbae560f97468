// Compile-check declarations (not Apple's header): the Objective-C runtime's basic types
// (Apple's Objective-C Runtime documentation): BOOL is a bool on arm64 and a signed char
// on x86_64.
#pragma once
#if defined(__OBJC__)
#if defined(__arm64__)
typedef bool BOOL;
#define YES __objc_yes
#define NO __objc_no
#else
typedef signed char BOOL;
#define YES __objc_yes
#define NO __objc_no
#endif
#ifdef __cplusplus
#define __DARWIN_NULL nullptr
#else
#define __DARWIN_NULL ((void*)0)
#endif
#ifndef nil
#define nil __DARWIN_NULL
#endif
#endif
