// Running a built binary as a child of the test, with its three streams on pipes and a
// time bound on everything that waits for it.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/pipes.h"

namespace test_support {

struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

class Child {
public:
    // Starts `argv[0]` with `argv`; `env` entries are added to (or replace in) the
    // test's environment. stdout is left blocking on the child's side; the tool makes
    // it non-blocking itself.
    // `stderr_fd`, when given, is the child's stderr in place of a pipe the test reads.
    explicit Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                   int stderr_fd = -1);
    ~Child();  // kills and reaps a child still running
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }

    // False when the child has closed its stdin (it has ended, typically).
    bool write_stdin(const void* data, std::size_t size);
    bool write_stdin(const std::string& bytes) { return write_stdin(bytes.data(), bytes.size()); }
    void close_stdin();
    // Closes the test's end of the child's stdout (the reader goes away).
    void close_stdout() { out_.close(); }

    // The next line of stderr, without its line feed; none when the time passed or the
    // stream ended first.
    std::optional<std::string> read_err_line(std::chrono::milliseconds timeout = 5s) { return err_.line(timeout); }
    // Exactly `size` bytes of stdout, or fewer when the time passed or the stream ended.
    std::string read_out(std::size_t size, std::chrono::milliseconds timeout = 5s) { return out_.read(size, timeout); }
    // Everything on stdout until it ends (or the time passes).
    std::string read_out_all(std::chrono::milliseconds timeout = 5s) { return out_.all(timeout); }
    // Bytes of stdout available within `timeout`, at most `limit`.
    std::string read_out_some(std::size_t limit, std::chrono::milliseconds timeout) {
        return out_.some(limit, timeout);
    }
    // Everything left on stderr until it ends.
    std::string read_err_all(std::chrono::milliseconds timeout = 5s) { return err_.all(timeout); }

    void signal(int signal_number);
    // Exit status (128 + signal for a death by signal); none when still running after
    // `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout = 10s);

private:
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    PipeReader out_;
    PipeReader err_;
    std::optional<int> status_;
};

// Runs to completion with stdin closed (or fed `input`), within `timeout`.
RunResult run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
              const std::string& input = "", std::chrono::milliseconds timeout = 30s);

// The tool and the world tool as built.
std::string tool_path();
std::string macsim_path();

}  // namespace test_support
