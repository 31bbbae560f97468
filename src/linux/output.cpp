// The output side on Linux: the sound server's sinks as the devices `play` takes, its
// defaults, and the output queue over PulsePlayback. Everything goes through libpulse,
// which PulseAudio and pipewire-pulse both serve.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/linux/errors.h"
#include "src/linux/pulse_playback.h"
#include "src/linux/reconnect.h"
#include "src/playback/playback_progress.h"
#include "src/system/output.h"

namespace tavrel_linux {

namespace {

constexpr auto kQueryBound = std::chrono::seconds(2);

// One connection for one question, on a loop of our own that the caller iterates: the
// server's sinks, or its defaults.
class PulseQuery {
public:
    PulseQuery() {
        owned_.loop = pa_mainloop_new();
        if (!owned_.loop) fail(code::no_sound_server);
        owned_.context = pa_context_new(pa_mainloop_get_api(owned_.loop), "meeting-audio");
        if (!owned_.context) fail(code::no_sound_server);
        // No autospawn: a server the user did not start is not ours to start.
        if (pa_context_connect(owned_.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            fail(code::no_sound_server);
        run_until([&] {
            const pa_context_state_t state = pa_context_get_state(owned_.context);
            if (!PA_CONTEXT_IS_GOOD(state)) fail(code::no_sound_server);
            return state == PA_CONTEXT_READY;
        });
    }
    PulseQuery(const PulseQuery&) = delete;
    PulseQuery& operator=(const PulseQuery&) = delete;

    pa_context* context() { return owned_.context; }

    // Iterates the loop until `done`, at most kQueryBound; raises "no_sound_server" past it.
    template <class Done>
    void run_until(Done done) {
        const auto until = std::chrono::steady_clock::now() + kQueryBound;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= until) fail(code::no_sound_server);
            if (pa_mainloop_prepare(owned_.loop, 10) < 0 || pa_mainloop_poll(owned_.loop) < 0 ||
                pa_mainloop_dispatch(owned_.loop) < 0)
                fail(code::no_sound_server);
        }
    }

    // Runs `operation` to its end.
    void finish(pa_operation* operation) {
        if (!operation) fail(code::no_sound_server);
        try {
            run_until([&] {
                if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(owned_.context))) fail(code::no_sound_server);
                return pa_operation_get_state(operation) != PA_OPERATION_RUNNING;
            });
        } catch (...) {
            pa_operation_cancel(operation);
            pa_operation_unref(operation);
            throw;
        }
        pa_operation_unref(operation);
    }

private:
    // A member of its own, so that what a failed constructor made is released too.
    struct Owned {
        pa_mainloop* loop = nullptr;
        pa_context* context = nullptr;
        Owned() = default;
        Owned(const Owned&) = delete;
        Owned& operator=(const Owned&) = delete;
        ~Owned() {
            if (context) {
                pa_context_disconnect(context);
                pa_context_unref(context);
            }
            if (loop) pa_mainloop_free(loop);
        }
    } owned_;
};

}  // namespace

std::vector<tavrel_audio::system::OutputDevice> sinks() {
    PulseQuery query;
    std::vector<tavrel_audio::system::OutputDevice> found;
    const auto on_sink = [](pa_context*, const pa_sink_info* info, int eol, void* data) {
        if (eol != 0 || !info || !info->name) return;
        auto* list = static_cast<std::vector<tavrel_audio::system::OutputDevice>*>(data);
        list->push_back({info->name, info->description ? info->description : info->name, info->index});
    };
    query.finish(pa_context_get_sink_info_list(query.context(), on_sink, &found));
    return found;
}

// The server's default sink or source by name; empty when it has none.
std::string default_name(bool source) {
    PulseQuery query;
    struct Answer {
        bool source;
        std::string name;
    } answer{source, {}};
    const auto on_info = [](pa_context*, const pa_server_info* info, void* data) {
        auto* answer = static_cast<Answer*>(data);
        const char* name = info ? (answer->source ? info->default_source_name : info->default_sink_name) : nullptr;
        if (name) answer->name = name;
    };
    query.finish(pa_context_get_server_info(query.context(), on_info, &answer));
    return answer.name;
}

namespace {

bool lost(const std::runtime_error& error) { return std::strcmp(error.what(), code::sound_server_lost) == 0; }

// The output queue over one PulsePlayback stream into the chosen sink. It keeps every
// frame until it has played: when the server restarts, a new stream on the new server
// plays them again from the first one not yet reported, so no frame is acknowledged
// that was not heard (one cut off by the restart is heard again from its start).
class PulseQueue final : public tavrel_audio::system::OutputQueue {
public:
    explicit PulseQueue(const std::string& sink)
        : sink_(sink), progress_(tavrel_audio::PlaybackProgress::Clock::now()) {
        playback_.emplace(sink_);
    }

    void enqueue(std::uint32_t sequence, const std::uint8_t* pcm, std::uint32_t bytes,
                 std::vector<std::uint32_t>&) override {
        // The parent's frames are little-endian, and so is every machine this runs on;
        // copied because the payload need not be aligned for int16.
        Frame& frame = frames_.emplace_back();
        frame.sequence = sequence;
        frame.samples.resize(bytes / 2);
        std::memcpy(frame.samples.data(), pcm, frame.samples.size() * 2);
        if (frames_.size() == 1) progress_.restart_at(tavrel_audio::PlaybackProgress::Clock::now());
        try {
            playback_->enqueue(sequence, frame.samples.data(), frame.samples.size());
        } catch (const std::runtime_error& error) {
            if (!lost(error)) throw;
            reconnect();  // plays this frame too
        }
    }

    void set_rate(std::uint32_t thousandths) override {
        rate_ = thousandths / 1000.0;
        playback_->set_rate(rate_);
    }

    // The stream is made not to move: when its sink goes, the server ends it.
    void supervise_device() override {
        try {
            playback_->check();
        } catch (const std::runtime_error& error) {
            if (!lost(error)) throw;
            reconnect();
        }
    }

    void take_played(std::vector<std::uint32_t>& played) override {
        progress_.begin_check(tavrel_audio::PlaybackProgress::Clock::now());
        std::vector<std::uint32_t> done;
        try {
            done = playback_->finished();
        } catch (const std::runtime_error& error) {
            if (!lost(error)) throw;
            reconnect();
            return;
        }
        progress_.clock_read(static_cast<double>(playback_->played()), static_cast<double>(playback_->written()));
        if (!done.empty()) progress_.acknowledged();
        for (const std::uint32_t sequence : done) {
            played.push_back(sequence);
            // Reported in enqueue order: always the oldest kept.
            if (!frames_.empty() && frames_.front().sequence == sequence) frames_.pop_front();
        }
    }

    void check_progress() override {
        if (!frames_.empty() && progress_.stalled()) fail(code::output_stalled);
    }

private:
    struct Frame {
        std::uint32_t sequence = 0;
        std::vector<std::int16_t> samples;
    };

    // A new stream into the same sink on the server that came back, playing every frame
    // not yet reported; "sound_server_lost" when none comes back with the sink in time.
    void reconnect() {
        playback_.reset();
        bool sink_missing = false;
        reconnect_within_bound(
            [&] {
                try {
                    playback_.emplace(sink_);
                    return true;
                } catch (const std::runtime_error& error) {
                    // No server yet, or one without the sink yet (a server's own
                    // configuration makes it a moment after it answers).
                    sink_missing = std::strcmp(error.what(), code::blackhole_required) == 0;
                    return false;
                }
            },
            // A server that came back without the sink has lost the device, not itself.
            [&] { return sink_missing ? code::output_removed : code::sound_server_lost; });
        playback_->set_rate(rate_);
        for (const Frame& frame : frames_)
            playback_->enqueue(frame.sequence, frame.samples.data(), frame.samples.size());
        progress_ = tavrel_audio::PlaybackProgress(tavrel_audio::PlaybackProgress::Clock::now());
    }

    std::string sink_;
    double rate_ = 1.0;
    std::deque<Frame> frames_;  // enqueued and not yet reported played, oldest first
    tavrel_audio::PlaybackProgress progress_;
    std::optional<PulsePlayback> playback_;
};

}  // namespace

}  // namespace tavrel_linux

namespace tavrel_audio::system {

std::vector<OutputDevice> output_devices() { return tavrel_linux::sinks(); }

std::string default_device(DeviceRole role) {
    std::string name = tavrel_linux::default_name(role == DeviceRole::input);
    if (name.empty()) fail(code::invalid_device_inventory);
    return name;
}

std::unique_ptr<OutputQueue> open_output_queue(const OutputDevice& device) {
    return std::make_unique<tavrel_linux::PulseQueue>(device.id);
}

}  // namespace tavrel_audio::system
