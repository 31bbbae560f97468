// The body of a stand-in C function that returns a status. Nothing may escape into a C
// caller, so an exception (a world that cannot be read, memory exhausted) becomes the
// unspecified-error status a Mac returns when something inside it fails.
#pragma once

#include "platform/api/CoreAudio.h"

namespace sim {

template <class Body>
OSStatus guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return kAudioHardwareUnspecifiedError;
    }
}

}  // namespace sim
