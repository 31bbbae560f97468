#include "tests/support/child.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace test_support {

namespace {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Waits for `fd` to be readable until `deadline`; false when the time passed.
bool readable(int fd, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR) continue;
        return ready > 0;
    }
}

int decode_status(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    // A child that has already ended must show up as a failed write, not kill the test.
    static const bool sigpipe_ignored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
    (void)sigpipe_ignored;
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");

    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        auto name = entry.substr(0, entry.find('='));
        if (env.count(name) == 0) environment.push_back(entry);
    }
    for (const auto& [name, value] : env) environment.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& arg : args) argp.push_back(arg.data());
    argp.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        // The test may ignore or block signals; the child starts clean.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::execve(argp[0], argp.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_fd_ = in[1];
    stdout_fd_ = out[0];
    stderr_fd_ = err[0];
}

Child::~Child() {
    if (!status_) {
        ::kill(pid_, SIGKILL);
        int raw = 0;
        while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
        }
    }
    for (int fd : {stdin_fd_, stdout_fd_, stderr_fd_})
        if (fd >= 0) ::close(fd);
}

bool Child::write_stdin(const void* data, std::size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t written = ::write(stdin_fd_, bytes, size);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && errno == EPIPE) return false;
        if (written <= 0) throw std::runtime_error(std::string("write to child: ") + std::strerror(errno));
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

void Child::close_stdin() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    stdin_fd_ = -1;
}

void Child::close_stdout() {
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
    stdout_fd_ = -1;
}

std::optional<std::string> Child::read_err_line(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        auto newline = err_buffer_.find('\n');
        if (newline != std::string::npos) {
            std::string line = err_buffer_.substr(0, newline);
            err_buffer_.erase(0, newline + 1);
            return line;
        }
        if (!readable(stderr_fd_, deadline)) return std::nullopt;
        char chunk[4096];
        ssize_t got = ::read(stderr_fd_, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        err_buffer_.append(chunk, static_cast<std::size_t>(got));
    }
}

std::string Child::read_err_all(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::string all = std::move(err_buffer_);
    err_buffer_.clear();
    for (;;) {
        if (!readable(stderr_fd_, deadline)) return all;
        char chunk[4096];
        ssize_t got = ::read(stderr_fd_, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return all;
        all.append(chunk, static_cast<std::size_t>(got));
    }
}

std::string Child::read_out(std::size_t size, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::string data;
    while (data.size() < size) {
        if (!readable(stdout_fd_, deadline)) break;
        std::string chunk(size - data.size(), '\0');
        ssize_t got = ::read(stdout_fd_, chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        data.append(chunk.data(), static_cast<std::size_t>(got));
    }
    return data;
}

std::string Child::read_out_some(std::size_t limit, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::string chunk(limit, '\0');
    for (;;) {
        if (!readable(stdout_fd_, deadline)) return {};
        ssize_t got = ::read(stdout_fd_, chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return {};
        chunk.resize(static_cast<std::size_t>(got));
        return chunk;
    }
}

std::string Child::read_out_all(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::string data;
    for (;;) {
        if (!readable(stdout_fd_, deadline)) return data;
        char chunk[65536];
        ssize_t got = ::read(stdout_fd_, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return data;
        data.append(chunk, static_cast<std::size_t>(got));
    }
}

void Child::signal(int signal_number) {
    if (!status_) ::kill(pid_, signal_number);
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int raw = 0;
        pid_t done = ::waitpid(pid_, &raw, WNOHANG);
        if (done == pid_) {
            status_ = decode_status(raw);
            return status_;
        }
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(2ms);
    }
}

RunResult run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
              const std::string& input, std::chrono::milliseconds timeout) {
    Child child(argv, env);
    if (!input.empty()) child.write_stdin(input);
    child.close_stdin();
    RunResult result;
    const auto deadline = Clock::now() + timeout;
    // Drain both streams together so that neither pipe fills and stalls the child.
    std::thread err_reader([&] { result.err = child.read_err_all(timeout); });
    result.out = child.read_out_all(timeout);
    err_reader.join();
    auto status = child.wait(std::chrono::milliseconds(remaining_ms(deadline)));
    result.status = status ? *status : -1;
    return result;
}

std::string tool_path() {
    return MEETING_AUDIO_BIN;
}

std::string macsim_path() {
    return MACSIM_BIN;
}

}  // namespace test_support
