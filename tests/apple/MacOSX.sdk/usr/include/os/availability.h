// Compile-check declarations (not Apple's header): the availability macros the SDK puts
// on its declarations, spelled as clang's availability attribute
// (https://clang.llvm.org/docs/AttributeReference.html#availability). With them a call
// of a newer API from code built for an older deployment target is diagnosed
// (-Wunguarded-availability-new) unless an @available / __builtin_available test guards it.
#pragma once
#define __API_AVAILABLE_PLATFORM_macos(v) availability(macos, introduced = v)
#define __API_AVAILABLE_PLATFORM_ios(v) availability(ios, introduced = v)
#define __API_AVAILABLE_PLATFORM_macCatalyst(v) availability(macCatalyst, introduced = v)
#define __API_AVAILABLE1(a) __attribute__((__API_AVAILABLE_PLATFORM_##a))
#define __API_AVAILABLE2(a, b) __attribute__((__API_AVAILABLE_PLATFORM_##a, __API_AVAILABLE_PLATFORM_##b))
#define __API_AVAILABLE_PICK(_1, _2, name, ...) name
#define API_AVAILABLE(...) __API_AVAILABLE_PICK(__VA_ARGS__, __API_AVAILABLE2, __API_AVAILABLE1, 0)(__VA_ARGS__)
#define __API_UNAVAILABLE_PLATFORM_ios availability(ios, unavailable)
#define __API_UNAVAILABLE_PLATFORM_watchos availability(watchos, unavailable)
#define __API_UNAVAILABLE_PLATFORM_tvos availability(tvos, unavailable)
#define __API_UNAVAILABLE1(a) __attribute__((__API_UNAVAILABLE_PLATFORM_##a))
#define __API_UNAVAILABLE3(a, b, c) \
    __attribute__((__API_UNAVAILABLE_PLATFORM_##a, __API_UNAVAILABLE_PLATFORM_##b, __API_UNAVAILABLE_PLATFORM_##c))
#define __API_UNAVAILABLE_PICK(_1, _2, _3, name, ...) name
#define API_UNAVAILABLE(...) __API_UNAVAILABLE_PICK(__VA_ARGS__, __API_UNAVAILABLE3, 0, __API_UNAVAILABLE1, 0)(__VA_ARGS__)
