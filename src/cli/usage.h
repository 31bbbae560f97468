// What the tool says about itself when asked on the command line: `--help` and
// `--version`, each the only argument. Everything else on the command line belongs to
// the command grammar and, when it matches no form, gets the error line.
#pragma once

#include <ostream>
#include <string_view>

namespace tavrel_audio {

// The project's version ("0.1.0"), the same as the Node.js client package's.
std::string_view version();
// The platform backend this build runs on: "sim" (the simulated Mac), "mac" or "linux".
std::string_view platform_backend();

// The command forms and what the streams and the exit status carry, for a person at a
// terminal; without the final line feed (end_report adds it).
void write_usage(std::ostream& out);
// "meeting-audio VERSION (BACKEND)", without the final line feed.
void write_version(std::ostream& out);

}  // namespace tavrel_audio
