#include "src/cli/stdout_writer.h"

#include <poll.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "src/cli/errors.h"

namespace tavrel_audio {

namespace {

// How long one pass waits for the pipe: bounds how late a signal or a change of the
// parent is noticed while the reader is behind.
constexpr int kPollMilliseconds = 20;
constexpr std::chrono::nanoseconds kBudget{1000000000};

}  // namespace

void write_all(const void* data, std::size_t size, const Lifetime& lifetime, int fd) {
    const auto deadline = std::chrono::steady_clock::now() + kBudget;
    if (size == 0) return;

    const auto* next = static_cast<const unsigned char*>(data);
    std::size_t left = size;
    while (left > 0) {
        const auto pass_started = std::chrono::steady_clock::now();
        lifetime.checkAlive();

        pollfd out{fd, POLLOUT, 0};
        if (::poll(&out, 1, kPollMilliseconds) < 0) {
            if (errno != EINTR) fail(code::pipe_failed);
            out.revents = 0;
        }
        if ((out.revents & (POLLERR | POLLHUP)) != 0) fail(code::pipe_closed);
        if ((out.revents & POLLOUT) != 0) {
            const ssize_t written = ::write(fd, next, left);
            if (written > 0) {
                next += written;
                left -= static_cast<std::size_t>(written);
            } else if (errno != EINTR && errno != EAGAIN) {
                fail(code::pipe_failed);
            }
        }
        // Also after the pass that completed the block: a block that took longer than
        // its budget means the reader is falling behind. Judged by when the pass began,
        // so that time the tool itself spent stopped (SIGSTOP, job control) after its
        // write went out is not held against the reader.
        if (pass_started > deadline) fail(code::pipe_backlog);
    }
}

void end_report(std::ostream& out) {
    out << '\n';
    out.flush();
    if (out) return;
    // The stream stops writing at its first failure, which may lie fragments back, so
    // the descriptor itself tells why: a pipe whose reader has gone polls as an error.
    pollfd stdout_state{1, POLLOUT, 0};
    const bool reader_gone = ::poll(&stdout_state, 1, 0) == 1 && (stdout_state.revents & (POLLERR | POLLHUP)) != 0;
    fail(reader_gone ? code::pipe_closed : code::pipe_failed);
}

}  // namespace tavrel_audio
