/*
 * Finds the virtual devices by exact name and reads their UID and channel counts through the Core
 * Audio property helpers. output_devices() narrows that inventory to the playable ones, while
 * default_device() bypasses it and asks the system object directly. Each call reads the properties
 * again.
 */
#include "src/coreaudio/devices.h"

#include "src/cli/errors.h"
#include "src/coreaudio/properties.h"
#include "src/system/output.h"

namespace tavrel_mac {

namespace {

constexpr char kBlackHoleName[] = "BlackHole 2ch";

}  // namespace

std::vector<Device> devices() {
    const std::vector<AudioObjectID> ids = object_list(kAudioObjectSystemObject, kAudioHardwarePropertyDevices,
                                                       tavrel_audio::code::invalid_device_inventory);
    std::vector<Device> found;
    // Entries the read did not fill are kAudioObjectUnknown, and reading its name then ends
    // the inventory with that error.
    for (const AudioObjectID id : ids) {
        // The name is read first so that the other properties are queried only on matching
        // devices. A failed name read on an unrelated device still ends the inventory.
        std::string name = string_property(id, kAudioObjectPropertyName);
        if (name != kBlackHoleName) continue;
        Device device;
        device.id = id;
        device.uid = string_property(id, kAudioDevicePropertyDeviceUID);
        device.name = std::move(name);
        device.input_channels = channels(id, kAudioDevicePropertyScopeInput);
        device.output_channels = channels(id, kAudioDevicePropertyScopeOutput);
        found.push_back(std::move(device));
    }
    return found;
}

bool playable(const Device& device) { return device.input_channels == 2 && device.output_channels == 2; }

}  // namespace tavrel_mac

namespace tavrel_audio::system {

std::vector<OutputDevice> output_devices() {
    std::vector<OutputDevice> found;
    // A device with 2 inputs and 0 outputs is in devices() but is left out here.
    for (const tavrel_mac::Device& device : tavrel_mac::devices())
        if (tavrel_mac::playable(device)) found.push_back({device.uid, device.name, device.id});
    return found;
}

// Takes two reads: the system object gives the device's ID, then that device gives its UID.
std::string default_device(DeviceRole role) {
    const AudioObjectPropertySelector selector = role == DeviceRole::input ? kAudioHardwarePropertyDefaultInputDevice
                                                                           : kAudioHardwarePropertyDefaultOutputDevice;
    const auto device = tavrel_mac::value<AudioObjectID>(kAudioObjectSystemObject, selector);
    return tavrel_mac::string_property(device, kAudioDevicePropertyDeviceUID);
}

}  // namespace tavrel_audio::system
