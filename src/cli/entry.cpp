#include "src/cli/entry.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iostream>
#include <stdexcept>

#include "src/cli/errors.h"
#include "src/cli/events.h"
#include "src/cli/stdout_writer.h"
#include "src/cli/usage.h"
#include "src/meeting/catalogue.h"
#include "src/system/identity.h"
#include "src/system/meetings.h"
#include "src/system/processes.h"
#include "src/system/scope.h"

namespace tavrel_audio {

namespace {

constexpr std::uint64_t kMaxPid = 2147483647;

bool is(const char* word, const char* expected) { return std::strcmp(word, expected) == 0; }

// Standard output's flags as the tool found them, while it has changed them; -1
// otherwise. Read by the overdue-stop handler, which has to put them back itself.
std::atomic<int> changed_stdout_flags{-1};

// Set by whoever writes the run's error line, the entry's handler or the overdue-stop
// handler, so that it is written once.
std::atomic<bool> error_line_claimed{false};

// Standard output's file status flags as the tool found them, put back on every way
// out. The open file description can be shared (a terminal, or a pipe the parent also
// hands to others), and whoever shares it must not be left non-blocking.
class StdoutFlags {
public:
    StdoutFlags() : saved_(::fcntl(1, F_GETFL)) {}
    ~StdoutFlags() {
        if (changed_) {
            changed_stdout_flags.store(-1);
            (void)::fcntl(1, F_SETFL, saved_);
        }
    }
    StdoutFlags(const StdoutFlags&) = delete;
    StdoutFlags& operator=(const StdoutFlags&) = delete;

    void make_non_blocking() {
        if (saved_ < 0) return;
        changed_stdout_flags.store(saved_);
        changed_ = ::fcntl(1, F_SETFL, saved_ | O_NONBLOCK) == 0;
        if (!changed_) changed_stdout_flags.store(-1);
    }

private:
    int saved_;
    bool changed_ = false;
};

// SIGALRM, kStopBoundSeconds after a stop signal the command has not acted on: it is
// held in a call that does not return (a consent prompt, a stream nobody reads). Ends
// the process as the command would have: the cancelled line, unless the error line was
// already begun, standard output's flags put back, exit status 1. Only async-signal-safe
// calls, and no wait: a standard error that cannot take the line at once loses it.
extern "C" void overdue_stop(int) {
    if (!error_line_claimed.exchange(true)) {
        static const char line[] = "{\"type\":\"error\",\"code\":\"cancelled\"}\n";
        pollfd err{2, POLLOUT, 0};
        if (::poll(&err, 1, 0) == 1 && (err.revents & POLLOUT) != 0) (void)!::write(2, line, sizeof line - 1);
    }
    const int flags = changed_stdout_flags.load();
    if (flags >= 0) (void)::fcntl(1, F_SETFL, flags);
    ::_exit(1);
}

int dispatch(int argc, char** argv, const Routines& routines, StdoutFlags* stdout_flags) {
    // What a person asks at a terminal, each only as the sole argument: no command form
    // has one word starting with "--", and any other line still gets the error line.
    if (argc == 2 && (is(argv[1], "--help") || is(argv[1], "--version"))) {
        if (is(argv[1], "--help"))
            write_usage(std::cout);
        else
            write_version(std::cout);
        end_report(std::cout);
        return 0;
    }

    std::string application(application_ids[0]);
    int count = argc;

    // The --app pair is taken off the end before the command word is looked at, so a
    // bad value is reported even when the rest of the line is wrong too.
    if (count >= 4 && is(argv[count - 2], "--app")) {
        application = argv[count - 1];
        count -= 2;
        if (!is_application_id(application)) fail(code::unsupported_application);
    }

    if (count == 2 || count == 3) {
        if (is(argv[1], "permission")) {
            if (count == 3 && !is(argv[2], "--request")) fail(code::invalid_arguments);
            routines.permission(count == 3);
            return 0;
        }
        if (count == 2 && is(argv[1], "probe")) {
            routines.probe();
            return 0;
        }
        fail(code::invalid_arguments);
    }
    if (count < 5) fail(code::invalid_arguments);
    if (!is(argv[2], "--parent")) fail(code::invalid_arguments);

    const std::uint64_t parent = number(argv[3]);
    if (parent < 2 || parent > kMaxPid || parent != static_cast<std::uint64_t>(::getppid())) fail(code::invalid_parent);
    Lifetime lifetime{system::process(static_cast<std::int32_t>(parent)), {}, false};

    // Every command from here on writes raw bytes through the deadline-bound writer,
    // which needs writes that never block.
    if (stdout_flags != nullptr) stdout_flags->make_non_blocking();

    const bool is_watch = is(argv[1], "watch");
    if (is(argv[1], "play") && count == 5) {
        routines.play(lifetime, argv[4]);
        return 0;
    }
    if (!((is_watch || is(argv[1], "capture")) && count == 6)) fail(code::invalid_arguments);

    const std::uint64_t pid = number(argv[4]);
    if (pid < 2 || pid > kMaxPid) fail(code::invalid_process);
    lifetime.target = system::process(static_cast<std::int32_t>(pid));
    lifetime.has_target = true;
    // START guards against the PID having been reused since the parent looked at it.
    if (number(argv[5]) != lifetime.target.start_time) fail(code::process_changed);
    if (!system::meeting(lifetime.target, application)) fail(code::process_changed);

    if (is_watch) {
        routines.watch(lifetime);
        return 0;
    }
    if (const char* unsupported = system::capture_unsupported()) fail(unsupported);
    routines.capture(lifetime);
    return 0;
}

}  // namespace

int run_entry(int argc, char** argv, const Routines& routines, EntryOptions options) {
    // Outermost scope: opened first, closed last, after the error line is out.
    system::PassScope scope;
    StdoutFlags stdout_flags;
    if (options.process_wide) {
        stop_bound_armed.store(true);
        std::signal(SIGALRM, overdue_stop);
        std::signal(SIGTERM, interrupt);
        std::signal(SIGINT, interrupt);
        // A reader that goes away must show up as a failed write, not kill the tool.
        std::signal(SIGPIPE, SIG_IGN);
    }
    try {
        return dispatch(argc, argv, routines, options.process_wide ? &stdout_flags : nullptr);
    } catch (const std::exception& failure) {
        // Unwinding has already released the lifetime and whatever the routine owned.
        if (options.process_wide && error_line_claimed.exchange(true)) return 1;
        write_error(failure.what());
        return 1;
    }
}

}  // namespace tavrel_audio
