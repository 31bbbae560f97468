// Reading what the code under test writes into a pipe, every wait bounded by a deadline,
// and pipes within the test process.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "tests/support/deadline.h"

namespace test_support {

// The read end of a pipe, owned. What a read takes past the end of a line or past the
// size asked for is kept for the next call. A closed reader waits out each call's time
// and reads nothing.
class PipeReader {
public:
    explicit PipeReader(int fd = -1) : fd_(fd) {}
    ~PipeReader() { close(); }
    PipeReader(PipeReader&& other) noexcept;
    PipeReader& operator=(PipeReader&& other) noexcept;

    int fd() const { return fd_; }
    void close();

    // The next line, without its line feed; none when the time passed or the stream
    // ended first.
    std::optional<std::string> line(std::chrono::milliseconds timeout);
    // Exactly `size` bytes, or fewer when the time passed or the stream ended first.
    std::string read(std::size_t size, std::chrono::milliseconds timeout);
    // What is there, or what comes first within `timeout`: at most `limit` bytes.
    std::string some(std::size_t limit, std::chrono::milliseconds timeout);
    // Everything until the stream ends or the time passes; with no time, what is
    // waiting now.
    std::string all(std::chrono::milliseconds timeout);

private:
    // Appends what one read returns, at most `limit` bytes; false when nothing came
    // before the deadline or the stream ended.
    bool fill(std::size_t limit, const Deadline& deadline);

    int fd_ = -1;
    std::string buffer_;
};

// A pipe inside the test process whose write end is non-blocking, as the tool leaves
// its standard output.
class Pipe {
public:
    // `capacity` 0 keeps the system's default size.
    explicit Pipe(int capacity = 0);
    ~Pipe() { close_write(); }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    int read_end() const { return reader_.fd(); }
    int write_end() const { return write_fd_; }
    void close_read() { reader_.close(); }
    void close_write();
    PipeReader& reader() { return reader_; }

    // Everything written and not read yet.
    std::string take() { return reader_.all(0ms); }
    // Writes until the pipe takes no more, as a reader that never reads leaves it; the
    // bytes written.
    std::size_t fill();

private:
    PipeReader reader_;
    int write_fd_ = -1;
};

}  // namespace test_support
