// The permission to capture other applications' audio, as the system keeps it. Each
// answer is "granted", "denied" or "unknown" (not decided yet, or the system could not be
// asked). A platform that asks no permission answers "granted".
#pragma once

namespace tavrel_audio::system {

// The permission as it stands; never asks the user, so it is safe at every check of a
// running capture.
const char* preflight_capture_permission();

// The same, but asks the user first when it is still undecided, and waits for the answer:
// at most 120 seconds, and no longer than a stop signal (`interrupted`); a wait that ends
// without an answer reports "unknown". A decided permission is never asked again.
const char* request_capture_permission();

}  // namespace tavrel_audio::system
