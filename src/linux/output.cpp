// The output side on Linux: the sound server's sinks as the devices `play` takes, its
// defaults, and the output queue over PulsePlayback. Everything goes through libpulse,
// which PulseAudio and pipewire-pulse both serve.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/linux/errors.h"
#include "src/linux/pulse_playback.h"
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
        loop_ = pa_mainloop_new();
        if (!loop_) fail(code::no_sound_server);
        context_ = pa_context_new(pa_mainloop_get_api(loop_), "meeting-audio");
        if (!context_) fail(code::no_sound_server);
        // No autospawn: a server the user did not start is not ours to start.
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) fail(code::no_sound_server);
        run_until([&] {
            const pa_context_state_t state = pa_context_get_state(context_);
            if (!PA_CONTEXT_IS_GOOD(state)) fail(code::no_sound_server);
            return state == PA_CONTEXT_READY;
        });
    }
    ~PulseQuery() {
        if (context_) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        if (loop_) pa_mainloop_free(loop_);
    }
    PulseQuery(const PulseQuery&) = delete;
    PulseQuery& operator=(const PulseQuery&) = delete;

    pa_context* context() { return context_; }

    // Iterates the loop until `done`, at most kQueryBound; raises "no_sound_server" past it.
    template <class Done>
    void run_until(Done done) {
        const auto until = std::chrono::steady_clock::now() + kQueryBound;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= until) fail(code::no_sound_server);
            if (pa_mainloop_prepare(loop_, 10) < 0 || pa_mainloop_poll(loop_) < 0 || pa_mainloop_dispatch(loop_) < 0)
                fail(code::no_sound_server);
        }
    }

    // Runs `operation` to its end.
    void finish(pa_operation* operation) {
        if (!operation) fail(code::no_sound_server);
        try {
            run_until([&] {
                if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) fail(code::no_sound_server);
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
    pa_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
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

// The output queue over one PulsePlayback stream into the chosen sink.
class PulseQueue final : public tavrel_audio::system::OutputQueue {
public:
    explicit PulseQueue(const std::string& sink)
        : playback_(sink), progress_(tavrel_audio::PlaybackProgress::Clock::now()) {}

    void enqueue(std::uint32_t sequence, const std::uint8_t* pcm, std::uint32_t bytes,
                 std::vector<std::uint32_t>&) override {
        // The parent's frames are little-endian, and so is every machine this runs on;
        // copied because the payload need not be aligned for int16.
        samples_.resize(bytes / 2);
        std::memcpy(samples_.data(), pcm, samples_.size() * 2);
        if (playback_.pending() == 0) progress_.restart_at(tavrel_audio::PlaybackProgress::Clock::now());
        playback_.enqueue(sequence, samples_.data(), samples_.size());
    }

    void set_rate(std::uint32_t thousandths) override { playback_.set_rate(thousandths / 1000.0); }

    // The stream is made not to move: when its sink goes, the server ends it.
    void supervise_device() override { playback_.check(); }

    void take_played(std::vector<std::uint32_t>& played) override {
        progress_.begin_check(tavrel_audio::PlaybackProgress::Clock::now());
        const std::vector<std::uint32_t> done = playback_.finished();
        progress_.clock_read(static_cast<double>(playback_.played()), static_cast<double>(playback_.written()));
        if (!done.empty()) progress_.acknowledged();
        played.insert(played.end(), done.begin(), done.end());
    }

    void check_progress() override {
        if (playback_.pending() > 0 && progress_.stalled()) fail(code::output_stalled);
    }

private:
    PulsePlayback playback_;
    tavrel_audio::PlaybackProgress progress_;
    std::vector<std::int16_t> samples_;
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
