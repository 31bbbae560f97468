// macsim played: what audio queues played into a device, as a WAV file to listen to.
#include <string>

#include "platform/sim/world/wav.h"
#include "platform/sim/world/world.h"
#include "tools/macsim/commands.h"

namespace macsim {

namespace {

int played(const Args& args) {
    if (args.size() != 2) throw UsageError("played needs UID and FILE.wav");
    world::write_wav(args[1], world::played(args[0]), 24000);
    return 0;
}

const bool registered = register_command(
    {"played",
     {"played UID FILE.wav                writes what audio queues played into device UID (24 kHz mono 16-bit)"},
     played});

}  // namespace

}  // namespace macsim
