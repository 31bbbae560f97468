// The `play` command.
#pragma once

#include <string>

#include "src/process/lifetime.h"

namespace tavrel_audio {

// Plays the frames of standard input into the device `uid` and acknowledges each on
// standard output; returns when the input has ended and everything has played.
void play_stream(const Lifetime& lifetime, const std::string& uid);

}  // namespace tavrel_audio
