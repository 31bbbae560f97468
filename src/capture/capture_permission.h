// The permission check that keeps `capture` from streaming silence.
#pragma once

namespace tavrel_audio {

// Raises "permission_required" unless the platform's preflight answers that the
// audio-capture permission is granted. Without it a Mac still makes the tap and its
// device and delivers nothing but zeros, so the audio itself can never tell. Never asks
// the user: that is the parent's decision (`permission --request`).
void require_capture_permission();

}  // namespace tavrel_audio
