// The one way raw bytes reach standard output during `capture` and `play`.
#pragma once

#include <cstddef>
#include <ostream>

#include "src/process/lifetime.h"

namespace tavrel_audio {

// Writes the whole block to `fd` (standard output; non-blocking, as the entry leaves
// it), keeping the run supervised while it waits and never waiting much more than a
// second for one block. Raises "pipe_closed" when the reader hung up, "pipe_failed"
// when waiting or writing fails, "pipe_backlog" when the block is not out within one
// second, and whatever `lifetime.checkAlive()` raises. A leading part of the block may
// have been written when it raises. A block of 0 bytes returns at once.
void write_all(const void* data, std::size_t size, const Lifetime& lifetime, int fd = 1);

// Ends a JSON report written to `out` (standard output): the line feed, then a flush.
// Raises "pipe_closed" when the reader has gone and "pipe_failed" when any part of the
// report could not be written (a closed descriptor, a full disk), so a report that did
// not arrive whole never ends with exit status 0.
void end_report(std::ostream& out);

}  // namespace tavrel_audio
