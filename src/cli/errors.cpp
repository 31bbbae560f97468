#include "src/cli/errors.h"

#include <stdexcept>

namespace tavrel_audio {

void fail(const char* code) { throw std::runtime_error(code); }

}  // namespace tavrel_audio
