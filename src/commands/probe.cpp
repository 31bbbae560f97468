#include "src/commands/probe.h"

#include <stdexcept>

namespace tavrel_audio {

void write_probe_report() { throw std::runtime_error("invalid_arguments"); }

}  // namespace tavrel_audio
