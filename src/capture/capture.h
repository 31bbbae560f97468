// The `capture` command.
#pragma once

#include "src/process/lifetime.h"

namespace tavrel_audio {

// Streams the target meeting's sound to standard output; ends only by raising.
[[noreturn]] void capture_command(const Lifetime& lifetime);

}  // namespace tavrel_audio
