// Catches what the code under test writes to descriptor 2 while it lives.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/support/pipes.h"

namespace test_support {

class StderrCapture {
public:
    StderrCapture() {
        std::fflush(stderr);
        saved_ = ::dup(2);
        ::dup2(pipe_.write_end(), 2);
    }
    ~StderrCapture() { restore(); }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Everything written so far (the events here are far smaller than a pipe's buffer).
    std::string text() {
        restore();
        return pipe_.take();
    }

private:
    void restore() {
        if (saved_ < 0) return;
        ::dup2(saved_, 2);
        ::close(saved_);
        pipe_.close_write();
        saved_ = -1;
    }

    Pipe pipe_;
    int saved_ = -1;
};

}  // namespace test_support
