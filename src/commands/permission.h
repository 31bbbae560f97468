// The `permission` command.
#pragma once

namespace tavrel_audio {

// Writes the permission report to standard output: the capture permission as it stands
// or, with `request`, as it stands after asking the user when it was still undecided.
void write_permission_report(bool request);

}  // namespace tavrel_audio
