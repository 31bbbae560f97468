// The "BlackHole 2ch" virtual devices the tool plays into, as the Core Audio device
// inventory lists them.
#pragma once

#include <string>
#include <vector>

#include "platform/api/CoreAudio.h"

namespace tavrel_mac {

// One "BlackHole 2ch" device as it was when the inventory was taken.
struct Device {
    AudioObjectID id = kAudioObjectUnknown;
    std::string uid;
    std::string name;
    UInt32 input_channels = 0;
    UInt32 output_channels = 0;
};

// Every system device named exactly "BlackHole 2ch", in the system's order, whatever
// its channel counts. Throws "invalid_device_inventory" for a device list of a size
// that cannot be a list of IDs, and any error of the property reads on any device.
std::vector<Device> devices();

// The devices `play` accepts and `probe` lists: those of devices() with exactly two
// channels each way.
bool playable(const Device& device);

}  // namespace tavrel_mac
