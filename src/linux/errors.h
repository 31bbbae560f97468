// Error codes that only the Linux backend raises. Like every other code, a failure is a
// std::runtime_error whose message is the code; the tool's own list (src/cli/errors.h)
// and docs/protocol.md take these in when the backend is plugged into the tool.
#pragma once

#include <stdexcept>

#include "src/cli/errors.h"

namespace tavrel_linux::code {

// The tool's own codes, for the failures the backend shares with every platform.
using namespace tavrel_audio::code;

// No sound server answers where the client environment says it is.
inline constexpr char no_sound_server[] = "no_sound_server";
// The sound server went away mid-run and did not come back within the reconnect bound.
inline constexpr char sound_server_lost[] = "sound_server_lost";

}  // namespace tavrel_linux::code

namespace tavrel_linux {

[[noreturn]] inline void fail(const char* code) { throw std::runtime_error(code); }

}  // namespace tavrel_linux
