/*
 * Compares the preflight's answer as text, so every answer other than "granted" raises
 * permission_required.
 */
#include "src/capture/capture_permission.h"

#include <cstring>

#include "src/cli/errors.h"
#include "src/system/permission.h"

namespace tavrel_audio {

void require_capture_permission() {
    if (std::strcmp(system::preflight_capture_permission(), "granted") != 0) fail(code::permission_required);
}

}  // namespace tavrel_audio
