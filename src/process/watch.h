// The `watch` command: supervision and nothing else.
#pragma once

#include "src/process/lifetime.h"

namespace tavrel_audio {

// Writes the ready line, then checks the lifetime every 100 ms until a check raises.
[[noreturn]] void watch(const Lifetime& lifetime);

}  // namespace tavrel_audio
