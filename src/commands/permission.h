// The `permission` command.
#pragma once

namespace tavrel_audio {

// The state of the permission to capture other applications' audio; with `request`,
// asks the system for it first.
const char* audio_capture_permission(bool request);
// Writes the permission report to standard output.
void permission_command(bool request);

}  // namespace tavrel_audio
