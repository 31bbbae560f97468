#include "src/playback/play.h"

#include <stdexcept>

namespace tavrel_audio {

void play_stream(const Lifetime&, const std::string&) { throw std::runtime_error("invalid_arguments"); }

}  // namespace tavrel_audio
