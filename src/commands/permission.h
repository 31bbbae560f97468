// The `permission` command, and the permission check `capture` shares with it.
#pragma once

namespace tavrel_audio {

// The state of the permission to capture other applications' audio, as the privacy
// framework's preflight reports it: "granted", "denied" or "unknown" (not decided yet, or
// the framework could not be asked). It never asks the user. The framework is loaded the
// first time and kept for the rest of the run.
const char* capture_permission();
// The same; with `request`, asks the system for it first when it is still undecided.
const char* audio_capture_permission(bool request);
// Writes the permission report to standard output.
void permission_command(bool request);

}  // namespace tavrel_audio
