// What a process holds in the simulated Mac: the taps, aggregate devices, I/O procedures
// and audio queues the world records while they exist, so a test can see what a run
// left behind.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/sim/world/world.h"

namespace test_support {

// The live objects of `kind` that `owner` holds (by default this test process, whose
// in-process code makes them).
std::vector<world::LiveObject> live(const std::string& kind, pid_t owner = ::getpid());

// Every object `owner` holds, or held when it ended (the system released those with
// it), as "kind id" one after the other, so that a failure names them; "" when it holds
// none, as after any run that has ended by itself.
std::string held_by(pid_t owner = ::getpid());

}  // namespace test_support
