#include "src/commands/permission.h"

#include <stdexcept>

namespace tavrel_audio {

const char* audio_capture_permission(bool) { throw std::runtime_error("invalid_arguments"); }

void permission_command(bool) { throw std::runtime_error("invalid_arguments"); }

}  // namespace tavrel_audio
