// The description of a Core Audio process tap.
#pragma once

#include <string>
#include <vector>

#include "platform/api/CoreAudio.h"
#include "platform/api/Foundation.h"

using CATapMuteBehavior = long;
constexpr CATapMuteBehavior CATapUnmuted = 0;
constexpr CATapMuteBehavior CATapMuted = 1;
constexpr CATapMuteBehavior CATapMutedWhenTapped = 2;

class CATapDescription {
public:
    // initMonoMixdownOfProcesses: one channel, the listed process objects mixed down.
    static CATapDescription initMonoMixdownOfProcesses(std::vector<AudioObjectID> processes) {
        return CATapDescription(std::move(processes), true);
    }

    void setPrivate(bool value) { private_ = value; }
    void setExclusive(bool value) { exclusive_ = value; }
    void setMuteBehavior(CATapMuteBehavior value) { mute_behavior_ = value; }
    void setName(std::string value) { name_ = std::move(value); }

    const std::vector<AudioObjectID>& processes() const { return processes_; }
    bool isMono() const { return mono_; }
    bool isPrivate() const { return private_; }
    bool isExclusive() const { return exclusive_; }
    CATapMuteBehavior muteBehavior() const { return mute_behavior_; }
    const std::string& name() const { return name_; }
    // Made with the description; the aggregate device names its tap by it.
    const NSUUID& UUID() const { return uuid_; }

private:
    CATapDescription(std::vector<AudioObjectID> processes, bool mono) : processes_(std::move(processes)), mono_(mono) {}

    std::vector<AudioObjectID> processes_;
    bool mono_ = false;
    bool private_ = false;
    bool exclusive_ = true;
    CATapMuteBehavior mute_behavior_ = CATapUnmuted;
    std::string name_;
    NSUUID uuid_;
};
