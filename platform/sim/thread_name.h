// Stand-in internals: names for the threads the stand-in starts in the tool's process.
//
// A Mac names its audio threads too (the HAL's I/O thread is
// "com.apple.audio.IOThread.client"); ours begin with "sim." so that a profile or a
// benchmark can tell the stand-in's share of a process from the tool's.
#pragma once

#include <pthread.h>

namespace sim {

// Names the calling thread; at most 15 characters reach the kernel. Called once as a
// thread starts, never from inside an audio loop.
inline void name_this_thread(const char* name) noexcept { ::pthread_setname_np(::pthread_self(), name); }

}  // namespace sim
