// The event lines the tool writes on standard error, and the JSON string quoting that
// every JSON writer of the tool uses.
//
// Standard error carries nothing but these lines. Each is written whole and flushed at
// once, so the parent application never sees half a line or two lines interleaved.
#pragma once

#include <string>
#include <string_view>

namespace tavrel_audio {

// The JSON string literal for `text`, quotes included. Control bytes become \u00xx
// (lower-case hex), '"' and '\' are escaped with a backslash, every other byte,
// 0x7F and all bytes of multi-byte UTF-8 included, is copied unchanged.
std::string json_string(std::string_view text);

// The lines themselves, line feed included.
std::string ready_line();
// `code` holds only lower-case letters and underscores, so it is not quoted further.
std::string rebuilt_line(std::string_view code);
std::string error_line(std::string_view code);

// Writes `line` whole to `fd` (standard error), waiting up to two seconds in all while
// the descriptor cannot take it, blocking or not; after that, or on a closed or broken
// descriptor, the rest of the line is lost.
void write_event_line(std::string_view line, int fd = 2);

// Writes one line to standard error, unbuffered.
void ready();
void rebuilt(std::string_view code);
void write_error(std::string_view code);

}  // namespace tavrel_audio
