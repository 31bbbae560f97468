// Real pipes and the tool's own signal handling for the stdout writer's tests.
#pragma once

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <vector>

#include "src/process/lifetime.h"

namespace writer_test {

// This test process as the parent of a run: checkAlive passes while nothing signals.
inline tavrel_audio::Lifetime own_lifetime() {
    tavrel_audio::Lifetime lifetime;
    lifetime.parent = tavrel_audio::process(::getpid());
    return lifetime;
}

// A pipe whose write end is non-blocking, as the entry leaves standard output.
class Pipe {
public:
    // `capacity` 0 keeps the system's default size.
    explicit Pipe(int capacity = 0) {
        if (::pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        if (capacity > 0) ::fcntl(fds_[1], F_SETPIPE_SZ, capacity);
        ::fcntl(fds_[1], F_SETFL, ::fcntl(fds_[1], F_GETFL) | O_NONBLOCK);
    }
    ~Pipe() {
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    int read_end() const { return fds_[0]; }
    int write_end() const { return fds_[1]; }
    void close_read() {
        ::close(fds_[0]);
        fds_[0] = -1;
    }
    // Writes until the pipe takes no more: a reader that never reads.
    void fill() {
        const std::vector<char> chunk(4096, 'x');
        while (::write(fds_[1], chunk.data(), chunk.size()) > 0) {
        }
        if (errno != EAGAIN) throw std::runtime_error("fill");
    }

private:
    int fds_[2] = {-1, -1};
};

// SIGPIPE ignored, as the entry sets it, for the life of the scope.
class IgnoreSigpipe {
public:
    IgnoreSigpipe() { old_ = std::signal(SIGPIPE, SIG_IGN); }
    ~IgnoreSigpipe() { std::signal(SIGPIPE, old_); }

private:
    void (*old_)(int);
};

// The tool's `interrupt` installed for `signal` for the life of the scope; the
// interruption flag is cleared again afterwards for the next test.
class InterruptHandler {
public:
    explicit InterruptHandler(int signal) : signal_(signal) {
        struct sigaction action {};
        action.sa_handler = tavrel_audio::interrupt;
        sigemptyset(&action.sa_mask);
        ::sigaction(signal_, &action, &old_);
    }
    ~InterruptHandler() {
        ::sigaction(signal_, &old_, nullptr);
        tavrel_audio::interrupted = false;
    }

private:
    int signal_;
    struct sigaction old_ {};
};

}  // namespace writer_test
