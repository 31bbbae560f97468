#include "src/playback/play.h"

#include <memory>
#include <optional>
#include <vector>

#include "src/cli/errors.h"
#include "src/cli/events.h"
#include "src/playback/frame_input.h"
#include "src/system/output.h"
#include "src/system/scope.h"

namespace tavrel_audio {

namespace {

// Where the parse step hands its frames: into the output queue, and into the
// acknowledger's keeping until the queue reports them played.
class QueueInput final : public FrameSink {
public:
    QueueInput(system::OutputQueue& queue, Acknowledger& acknowledger) : queue_(queue), acknowledger_(acknowledger) {}

    void apply_rate(std::uint32_t rate) override { queue_.set_rate(rate); }

    void enqueue(std::uint32_t sequence, const std::uint8_t* payload, std::uint32_t length) override {
        // A queue that starts afresh lets go of what it held: answered at once, before the
        // next frame's backlog is judged, and also when the new frame then fails.
        try {
            queue_.enqueue(sequence, payload, length, played_);
        } catch (...) {
            acknowledger_.acknowledge(played_);
            throw;
        }
        acknowledger_.track(sequence, length);
        acknowledger_.acknowledge(played_);
    }

    std::uint64_t queued_bytes() const override { return acknowledger_.queued_bytes(); }

    // Acknowledges what the queue has played since the last look, also what it reported
    // before it raised.
    void acknowledge_played() {
        try {
            queue_.take_played(played_);
        } catch (...) {
            acknowledger_.acknowledge(played_);
            throw;
        }
        acknowledger_.acknowledge(played_);
    }

private:
    system::OutputQueue& queue_;
    Acknowledger& acknowledger_;
    std::vector<std::uint32_t> played_;  // what the queue reported, until acknowledged
};

}  // namespace

void play_stream(const Lifetime& lifetime, const std::string& uid) {
    std::optional<system::OutputDevice> device;
    for (system::OutputDevice& candidate : system::output_devices()) {
        if (candidate.id == uid) {
            device = std::move(candidate);
            break;
        }
    }
    if (!device) fail(code::blackhole_required);

    const std::unique_ptr<system::OutputQueue> queue = system::open_output_queue(*device);
    ready();
    // Destroyed first: the input buffer and the frames waiting for their acknowledgement
    // go before the queue.
    Acknowledger acknowledger(lifetime);
    QueueInput frames(*queue, acknowledger);
    FrameInput input;

    for (;;) {
        if (input.ended() && acknowledger.idle() && input.empty()) break;
        system::PassScope scope;
        lifetime.checkAlive();
        queue->supervise_device();
        frames.acknowledge_played();
        queue->check_progress();
        input.read();
        input.parse(frames);
        input.check_end();
    }
}

}  // namespace tavrel_audio
