#include "tests/support/pipes.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <utility>
#include <vector>

namespace test_support {

namespace {

constexpr std::size_t kChunk = 65536;

}  // namespace

PipeReader::PipeReader(PipeReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}

PipeReader& PipeReader::operator=(PipeReader&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        buffer_ = std::move(other.buffer_);
    }
    return *this;
}

void PipeReader::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool PipeReader::fill(std::size_t limit, const Deadline& deadline) {
    char chunk[kChunk];
    for (;;) {
        // poll ignores a negative descriptor: a closed reader only waits.
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, deadline.left_ms());
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        const ssize_t got = ::read(fd_, chunk, std::min(limit, sizeof chunk));
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(got));
        return true;
    }
}

std::optional<std::string> PipeReader::line(std::chrono::milliseconds timeout) {
    const Deadline deadline(timeout);
    for (;;) {
        const auto newline = buffer_.find('\n');
        if (newline != std::string::npos) {
            std::string line = buffer_.substr(0, newline);
            buffer_.erase(0, newline + 1);
            return line;
        }
        if (!fill(kChunk, deadline)) return std::nullopt;
    }
}

std::string PipeReader::read(std::size_t size, std::chrono::milliseconds timeout) {
    const Deadline deadline(timeout);
    while (buffer_.size() < size && fill(kChunk, deadline)) {
    }
    std::string data = buffer_.substr(0, size);
    buffer_.erase(0, data.size());
    return data;
}

std::string PipeReader::some(std::size_t limit, std::chrono::milliseconds timeout) {
    if (buffer_.empty()) fill(limit, Deadline(timeout));
    std::string data = buffer_.substr(0, limit);
    buffer_.erase(0, data.size());
    return data;
}

std::string PipeReader::all(std::chrono::milliseconds timeout) {
    const Deadline deadline(timeout);
    while (fill(kChunk, deadline)) {
    }
    return std::exchange(buffer_, {});
}

Pipe::Pipe(int capacity) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    reader_ = PipeReader(fds[0]);
    write_fd_ = fds[1];
    if (capacity > 0) ::fcntl(write_fd_, F_SETPIPE_SZ, capacity);
    ::fcntl(write_fd_, F_SETFL, ::fcntl(write_fd_, F_GETFL) | O_NONBLOCK);
}

void Pipe::close_write() {
    if (write_fd_ >= 0) ::close(write_fd_);
    write_fd_ = -1;
}

std::size_t Pipe::fill() {
    const std::vector<char> chunk(4096, 'x');
    std::size_t filled = 0;
    for (ssize_t written; (written = ::write(write_fd_, chunk.data(), chunk.size())) > 0;)
        filled += static_cast<std::size_t>(written);
    if (errno != EAGAIN) throw std::runtime_error("fill");
    return filled;
}

}  // namespace test_support
