#include "src/cli/events.h"

#include <poll.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>

namespace tavrel_audio {

namespace {

// How long one line may wait for a standard error that takes nothing: long enough for a
// parent that reads it at all, short enough that one that never does cannot hold the
// tool up.
constexpr std::chrono::milliseconds kLineBudget{2000};
constexpr std::chrono::milliseconds kLinePoll{100};
// Most bytes one write hands over. A descriptor that polls writable takes at least this
// much without blocking: a pipe reports writable only with PIPE_BUF bytes free, and
// POSIX's smallest PIPE_BUF is 512.
constexpr std::size_t kLargestWrite = 512;

}  // namespace

void write_event_line(std::string_view line, int fd) {
    // Standard error can share its open file description with standard output (a
    // terminal, or one pipe the parent passes for both), and then the O_NONBLOCK the
    // entry sets for standard output holds here too: a write may take part of the line,
    // or nothing (EAGAIN). A blocking descriptor whose reader has stopped would hold a
    // write for ever. So every write waits for the descriptor first, and is small enough
    // to be taken whole once it polls writable; the line is finished within the budget,
    // so the parent never sees a torn or missing event, or lost once it has passed.
    const auto deadline = std::chrono::steady_clock::now() + kLineBudget;
    const char* next = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const auto remaining =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (remaining.count() <= 0) return;
        pollfd wait{fd, POLLOUT, 0};
        const int ready = ::poll(&wait, 1, static_cast<int>(std::min(remaining, kLinePoll).count()));
        if (ready < 0 && errno != EINTR) return;
        if (ready <= 0) continue;
        if ((wait.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;  // closed or broken: lost
        const ssize_t written = ::write(fd, next, std::min(left, kLargestWrite));
        if (written > 0) {
            next += written;
            left -= static_cast<std::size_t>(written);
            continue;
        }
        if (written < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        return;  // closed or broken: lost
    }
}

std::string json_string(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted.push_back('"');
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '"' || byte == '\\') {
            quoted.push_back('\\');
            quoted.push_back(c);
        } else if (byte < 0x20) {
            quoted.append("\\u00");
            quoted.push_back(hex[byte >> 4]);
            quoted.push_back(hex[byte & 0x0f]);
        } else {
            quoted.push_back(c);
        }
    }
    quoted.push_back('"');
    return quoted;
}

std::string ready_line() { return "{\"type\":\"ready\"}\n"; }

std::string rebuilt_line(std::string_view code) {
    std::string line = "{\"type\":\"rebuilt\",\"code\":\"";
    line.append(code);
    line.append("\"}\n");
    return line;
}

std::string error_line(std::string_view code) { return "{\"type\":\"error\",\"code\":" + json_string(code) + "}\n"; }

void ready() { write_event_line(ready_line()); }

void rebuilt(std::string_view code) { write_event_line(rebuilt_line(code)); }

void write_error(std::string_view code) { write_event_line(error_line(code)); }

}  // namespace tavrel_audio
