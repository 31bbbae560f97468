// The error codes as the Linux backend raises them. Like every other code, a failure is
// a std::runtime_error whose message is the code; the codes only Linux raises
// (no_sound_server, sound_server_lost) are in the tool's one list (src/cli/errors.h)
// and docs/protocol.md like every other.
#pragma once

#include <stdexcept>

#include "src/cli/errors.h"

namespace tavrel_linux::code {

// The tool's own codes. no_sound_server: no sound server answers where the client
// environment says it is. sound_server_lost: the server went away mid-run and did not
// come back within the reconnect bound.
using namespace tavrel_audio::code;

}  // namespace tavrel_linux::code

namespace tavrel_linux {

[[noreturn]] inline void fail(const char* code) { throw std::runtime_error(code); }

}  // namespace tavrel_linux
