// The `probe` command.
#pragma once

namespace tavrel_audio {

// Writes the probe report, one JSON object and a line feed, to standard output.
void write_probe_report();

}  // namespace tavrel_audio
