#include "src/playback/play.h"

#include <optional>

#include "platform/api/Foundation.h"
#include "src/cli/errors.h"
#include "src/cli/events.h"
#include "src/device/core_audio.h"
#include "src/playback/frame_input.h"
#include "src/playback/playback_queue.h"

namespace tavrel_audio {

void play_stream(const Lifetime& lifetime, const std::string& uid) {
    std::optional<AudioObjectID> device;
    for (const tavrel_mac::Device& candidate : tavrel_mac::devices()) {
        if (candidate.uid == uid && candidate.input_channels == 2 && candidate.output_channels == 2) {
            device = candidate.id;
            break;
        }
    }
    if (!device) fail(code::blackhole_required);

    PlaybackQueue queue(lifetime, uid, *device);
    ready();
    // Destroyed first: the input buffer goes before the queue and its frames.
    FrameInput input;

    for (;;) {
        if (input.ended() && queue.idle() && input.empty()) break;
        mac::AutoreleasePool pool;
        lifetime.checkAlive();
        queue.supervise_device();
        queue.acknowledge_finished();
        queue.check_progress();
        input.read();
        input.parse(queue);
        input.check_end();
    }
}

}  // namespace tavrel_audio
