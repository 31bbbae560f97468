// The description of a Core Audio process tap (CATapDescription; the Objective-C face,
// see Foundation.h for what the types are). A tap is made from it with
// mac::AudioHardwareCreateProcessTap (CoreAudio.h).
#pragma once

#include <string>
#include <vector>

#include "platform/api/CoreAudio.h"
#include "platform/api/Foundation.h"

namespace mac {

// CATapMuteBehavior.
enum TapMuteBehavior : long {
    CATapUnmuted = 0,
    CATapMuted = 1,
    CATapMutedWhenTapped = 2,
};

class TapDescription {
public:
    struct Impl;
    TapDescription() = default;
    explicit TapDescription(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

    // initMonoMixdownOfProcesses: one channel, the listed process objects mixed down.
    // The description gets a new UUID of its own.
    static TapDescription initMonoMixdownOfProcesses(const std::vector<AudioObjectID>& processes);

    void setPrivate(bool value) const;
    void setExclusive(bool value) const;
    void setMuteBehavior(TapMuteBehavior value) const;
    void setName(const std::string& value) const;

    // The aggregate device names its tap by this.
    UUID uuid() const;

    explicit operator bool() const { return impl_ != nullptr; }
    const std::shared_ptr<Impl>& impl() const { return impl_; }

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace mac
