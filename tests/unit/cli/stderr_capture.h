// Catches what the code under test writes to descriptor 2 while it lives.
#pragma once

#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace test_support {

class StderrCapture {
public:
    StderrCapture() {
        std::fflush(stderr);
        if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe");
        saved_ = ::dup(2);
        ::dup2(pipe_[1], 2);
    }
    ~StderrCapture() { restore(); }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Everything written so far (the events here are far smaller than a pipe's buffer).
    std::string text() {
        restore();
        std::string all;
        char chunk[4096];
        ssize_t got;
        while ((got = ::read(pipe_[0], chunk, sizeof chunk)) > 0) all.append(chunk, static_cast<std::size_t>(got));
        return all;
    }

private:
    void restore() {
        if (saved_ < 0) return;
        ::dup2(saved_, 2);
        ::close(saved_);
        ::close(pipe_[1]);
        saved_ = -1;
    }

    int pipe_[2] = {-1, -1};
    int saved_ = -1;
};

}  // namespace test_support
