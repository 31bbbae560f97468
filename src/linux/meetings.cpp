// The meeting applications and their audio on Linux: the catalogue's rule, and the
// meeting's playback streams on the PipeWire server as its audio keys.
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "src/linux/capture_source.h"
#include "src/linux/catalogue.h"
#include "src/linux/errors.h"
#include "src/meeting/catalogue.h"
#include "src/process/lifetime.h"
#include "src/system/meetings.h"

namespace tavrel_linux {

namespace {

// How long a server that went away mid-run has to come back (a restart of the user's
// PipeWire takes well under a second) before the run ends with "sound_server_lost".
constexpr std::chrono::seconds kReconnectBound{5};
constexpr std::chrono::milliseconds kReconnectPoll{100};

// A server has answered in this run: one that answers no more has gone, rather than
// never been there.
bool server_seen = false;

}  // namespace

std::vector<std::uint32_t> meeting_streams(const Process& target) {
    if (const PipeWireSource* source = PipeWireSource::current();
        source && source->target().pid == target.pid && source->target().start_time == target.start_time) {
        if (auto streams = source->streams()) return *streams;
    }
    const auto until = std::chrono::steady_clock::now() + kReconnectBound;
    for (;;) {
        try {
            std::vector<std::uint32_t> streams = PipeWireCapture::playback_streams(target);
            server_seen = true;
            return streams;
        } catch (const std::runtime_error&) {
            if (!server_seen) throw;
        }
        if (tavrel_audio::interrupted.load()) fail(code::cancelled);
        if (std::chrono::steady_clock::now() >= until) fail(code::sound_server_lost);
        std::this_thread::sleep_for(kReconnectPoll);
    }
}

}  // namespace tavrel_linux

namespace tavrel_audio::system {

bool meeting(const Process& process, std::string_view application) {
    return tavrel_linux::meeting(process, std::string(application));
}

bool installed(std::string_view application) { return tavrel_linux::installed(std::string(application)); }

std::vector<RunningMeeting> running_meetings() {
    std::vector<RunningMeeting> found;
    for (const std::int32_t pid : tavrel_linux::all_pids()) {
        try {
            Process record = tavrel_linux::process_record(pid);
            for (const std::string_view id : application_ids) {
                if (tavrel_linux::meeting(record, std::string(id))) {
                    found.push_back({std::move(record), id});
                    break;
                }
            }
        } catch (const std::exception&) {
            // Gone between the listing and the read, or not ours to read.
        }
    }
    return found;
}

std::vector<AudioKey> audio_processes(const Process& target) {
    const std::vector<std::uint32_t> streams = tavrel_linux::meeting_streams(target);
    return {streams.begin(), streams.end()};
}

}  // namespace tavrel_audio::system
