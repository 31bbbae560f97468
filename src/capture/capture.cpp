#include "src/capture/capture.h"

#include <stdexcept>

namespace tavrel_audio {

void capture_command(const Lifetime&) { throw std::runtime_error("invalid_arguments"); }

}  // namespace tavrel_audio
