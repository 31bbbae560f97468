// Basic scalar types of the macOS SDK, under their SDK names.
#pragma once

#if defined(__APPLE__)
#include <MacTypes.h>
#else

#include <sys/types.h>
#include <cstdint>

using UInt8 = std::uint8_t;
using SInt8 = std::int8_t;
using UInt16 = std::uint16_t;
using SInt16 = std::int16_t;
using UInt32 = std::uint32_t;
using SInt32 = std::int32_t;
using UInt64 = std::uint64_t;
using SInt64 = std::int64_t;
using Float32 = float;
using Float64 = double;
using Boolean = unsigned char;
using OSStatus = SInt32;
using FourCharCode = UInt32;

constexpr OSStatus noErr = 0;

#endif

// 'abcd' as the SDK writes four-character codes: first character in the high byte.
// Not an SDK name: the declarations below use it to spell the SDK's constants.
namespace mac {
constexpr FourCharCode fourcc(const char (&code)[5]) {
    return (FourCharCode(UInt8(code[0])) << 24) | (FourCharCode(UInt8(code[1])) << 16) |
           (FourCharCode(UInt8(code[2])) << 8) | FourCharCode(UInt8(code[3]));
}
}  // namespace mac
