// The tool's own signal handling and lifetime for the stdout writer's tests (their pipes
// are test_support::Pipe).
#pragma once

#include <unistd.h>
#include <csignal>

#include "src/process/lifetime.h"
#include "src/system/processes.h"

namespace writer_test {

// This test process as the parent of a run: checkAlive passes while nothing signals.
inline tavrel_audio::Lifetime own_lifetime() {
    tavrel_audio::Lifetime lifetime;
    lifetime.parent = tavrel_audio::system::process(::getpid());
    return lifetime;
}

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
