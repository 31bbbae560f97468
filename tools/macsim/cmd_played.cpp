// macsim played: what audio queues played into a device, as a WAV file to listen to.
// The usage also lists the fault settings that disturb the stand-in audio queue.
#include <string>

#include "tools/macsim/commands.h"
#include "platform/sim/world/wav.h"
#include "platform/sim/world/world.h"

namespace macsim {

namespace {

int played(const Args& args) {
    if (args.size() != 2) throw UsageError("played needs UID and FILE.wav");
    world::write_wav(args[1], world::played(args[0]), 24000);
    return 0;
}

const bool registered = register_command(
    {"played",
     {"played UID FILE.wav                writes what audio queues played into device UID (24 kHz mono 16-bit)",
      "fault set queue_device UID|unset   audio queues read back UID as their current device (unset: null)",
      "fault set clock_stalled true       audio queue clocks stop advancing, so buffers stop finishing",
      "fault set clock_discontinuity true AudioQueueGetCurrentTime reports a timeline discontinuity",
      "fault set enqueue_time_invalid true  enqueued buffers' start times come back without a valid sample time"},
     played});

}  // namespace

}  // namespace macsim
