#include "src/process/process.h"

#include <stdexcept>

#include "src/cli/errors.h"

namespace tavrel_audio {

std::uint64_t number(const char* text) {
    const std::string digits = text;
    if (digits.empty()) fail(code::invalid_argument);
    for (char c : digits)
        if (c < '0' || c > '9') fail(code::invalid_argument);
    // Only digits are left, so the conversion can fail only by being out of range;
    // that failure is passed on as the standard library raised it.
    return std::stoull(digits, nullptr, 10);
}

}  // namespace tavrel_audio
