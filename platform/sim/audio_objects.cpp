// Property access on audio objects. Objects made in this process (taps, aggregate
// devices) answer for themselves; the system object, devices and process objects are
// answered from the world, read afresh on every call so that a test can change the
// simulated Mac while the tool runs.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/api/CoreAudio.h"
#include "platform/sim/cf.h"
#include "platform/sim/guarded.h"
#include "platform/sim/objects.h"
#include "platform/sim/world/world.h"

namespace {

// A property's value before it is handed out. Strings are made only when the data is
// read, so that a size query creates nothing the caller would have to release.
struct Value {
    enum class Kind { Bytes, Ids, String };
    Kind kind = Kind::Bytes;
    std::vector<unsigned char> bytes;  // Bytes: the value; Ids: UInt32 entries
    std::string text;                  // String: UTF-8 text
    std::string fault;                 // String: "", "null" or "invalid"
    std::optional<UInt32> size_fault;  // Ids: the size a size query reports instead
};

template <class T>
Value scalar(const T& value) {
    Value out;
    out.bytes.resize(sizeof value);
    std::memcpy(out.bytes.data(), &value, sizeof value);
    return out;
}

Value ids(const std::vector<UInt32>& list, std::optional<UInt32> size_fault) {
    Value out;
    out.kind = Value::Kind::Ids;
    out.bytes.resize(list.size() * sizeof(UInt32));
    if (!list.empty()) std::memcpy(out.bytes.data(), list.data(), out.bytes.size());
    out.size_fault = size_fault;
    return out;
}

Value string(const std::string& text, const std::string& fault) {
    Value out;
    out.kind = Value::Kind::String;
    out.text = text;
    out.fault = fault;
    return out;
}

// An AudioBufferList with one AudioBuffer per stream, as a device describes its
// streams: the channel count filled in, no data.
Value stream_configuration(const std::vector<std::uint32_t>& streams) {
    Value out;
    constexpr std::size_t header = offsetof(AudioBufferList, mBuffers);
    out.bytes.assign(header + streams.size() * sizeof(AudioBuffer), 0);
    const UInt32 count = static_cast<UInt32>(streams.size());
    std::memcpy(out.bytes.data(), &count, sizeof count);
    for (std::size_t i = 0; i < streams.size(); ++i) {
        const AudioBuffer buffer{streams[i], 0, nullptr};
        std::memcpy(out.bytes.data() + header + i * sizeof(AudioBuffer), &buffer, sizeof buffer);
    }
    return out;
}

// The status a property_status fault gives this read, or 0.
OSStatus faulted_status(const world::Faults& faults, AudioObjectID id, const AudioObjectPropertyAddress& address) {
    for (const world::PropertyStatus& entry : faults.property_status)
        if (entry.object == id && entry.selector == address.mSelector &&
            (!entry.scope || *entry.scope == address.mScope))
            return entry.status;
    return 0;
}

// The process object list as the system reports it.
std::vector<world::AudioProcess> listed_processes(const world::Faults& faults) {
    return faults.process_objects_linger ? world::audio_process_records() : world::audio_processes();
}

// Looks the property up in the world. Returns the status; fills `value` on success.
OSStatus world_value(AudioObjectID id, const AudioObjectPropertyAddress& address, const world::Faults& faults,
                     Value* value) {
    if (id == kAudioObjectSystemObject) {
        switch (address.mSelector) {
            case kAudioHardwarePropertyDevices: {
                std::vector<UInt32> list;
                for (const auto& device : world::devices().devices) list.push_back(device.id);
                *value = ids(list, faults.device_list_size);
                return 0;
            }
            case kAudioHardwarePropertyDefaultInputDevice:
            case kAudioHardwarePropertyDefaultOutputDevice: {
                // A Mac without such a device answers kAudioObjectUnknown, not an error.
                const world::DeviceTable table = world::devices();
                const auto& chosen = address.mSelector == kAudioHardwarePropertyDefaultInputDevice
                                         ? table.default_input
                                         : table.default_output;
                *value = scalar<AudioObjectID>(chosen.value_or(kAudioObjectUnknown));
                return 0;
            }
            case kAudioHardwarePropertyProcessObjectList: {
                // Every process connected to the audio system, playing or not; an object
                // leaves with its process, unless a fault holds it in the list.
                std::vector<UInt32> list;
                for (const auto& process : listed_processes(faults)) list.push_back(process.id);
                *value = ids(list, faults.process_list_size);
                return 0;
            }
            default:
                return kAudioHardwareUnknownPropertyError;
        }
    }
    if (id == kAudioObjectUnknown) return kAudioHardwareBadObjectError;

    const world::DeviceTable table = world::devices();
    for (const auto& device : table.devices) {
        if (device.id != id) continue;
        switch (address.mSelector) {
            case kAudioObjectPropertyName:
                *value = string(device.name, device.name_fault);
                return 0;
            case kAudioDevicePropertyDeviceUID:
                *value = string(device.uid, device.uid_fault);
                return 0;
            case kAudioDevicePropertyDeviceIsAlive:
                *value = scalar<UInt32>(device.alive ? 1 : 0);
                return 0;
            case kAudioDevicePropertyNominalSampleRate:
                // Every device of the world runs at the world's device rate: the rate
                // of the output the meeting plays through.
                *value = scalar<Float64>(world::device_rate());
                return 0;
            case kAudioDevicePropertyStreamConfiguration:
                if (address.mScope == kAudioDevicePropertyScopeInput) {
                    *value = stream_configuration(device.input_streams);
                    return 0;
                }
                if (address.mScope == kAudioDevicePropertyScopeOutput) {
                    *value = stream_configuration(device.output_streams);
                    return 0;
                }
                return kAudioHardwareUnknownPropertyError;
            default:
                return kAudioHardwareUnknownPropertyError;
        }
    }
    for (const auto& process : world::audio_process_records()) {
        if (process.id != id) continue;
        // The object of a process that has ended is gone with it.
        if (!faults.process_objects_linger && !world::process_alive(process.pid, process.start_time))
            return kAudioHardwareBadObjectError;
        switch (address.mSelector) {
            case kAudioProcessPropertyPID:
                *value = scalar<pid_t>(process.pid);
                return 0;
            case kAudioProcessPropertyIsRunningOutput:
                *value = scalar<UInt32>(process.output_running ? 1 : 0);
                return 0;
            default:
                return kAudioHardwareUnknownPropertyError;
        }
    }
    return kAudioHardwareBadObjectError;
}

UInt32 size_of(const Value& value) {
    switch (value.kind) {
        case Value::Kind::String:
            return sizeof(CFStringRef);
        case Value::Kind::Ids:
            if (value.size_fault) return *value.size_fault;
            return static_cast<UInt32>(value.bytes.size());
        case Value::Kind::Bytes:
            break;
    }
    return static_cast<UInt32>(value.bytes.size());
}

OSStatus copy_out(const Value& value, UInt32* ioDataSize, void* outData) {
    switch (value.kind) {
        case Value::Kind::String: {
            if (*ioDataSize < sizeof(CFStringRef)) return kAudioHardwareBadPropertySizeError;
            CFStringRef result = nullptr;
            if (value.fault == "invalid")
                result = sim::make_unencodable_cfstring(value.text);
            else if (value.fault != "null")
                result = sim::make_cfstring_utf8(value.text);
            std::memcpy(outData, &result, sizeof result);
            *ioDataSize = sizeof result;
            return 0;
        }
        case Value::Kind::Ids: {
            // As many whole entries as fit; a list that shrank since the size query
            // simply fills less of the caller's buffer.
            const std::size_t fit = *ioDataSize / sizeof(UInt32) * sizeof(UInt32);
            const std::size_t bytes = std::min(fit, value.bytes.size());
            if (bytes > 0) std::memcpy(outData, value.bytes.data(), bytes);
            *ioDataSize = static_cast<UInt32>(bytes);
            return 0;
        }
        case Value::Kind::Bytes:
            break;
    }
    if (*ioDataSize < value.bytes.size()) return kAudioHardwareBadPropertySizeError;
    std::memcpy(outData, value.bytes.data(), value.bytes.size());
    *ioDataSize = static_cast<UInt32>(value.bytes.size());
    return 0;
}

}  // namespace

extern "C" {

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress, UInt32,
                                        const void*, UInt32* outDataSize) {
    if (inAddress == nullptr || outDataSize == nullptr) return kAudio_ParamError;
    return sim::guarded([&]() -> OSStatus {
        const world::Faults faults = world::faults();
        if (const OSStatus status = faulted_status(faults, inObjectID, *inAddress)) return status;
        if (auto local = sim::find_local_object(inObjectID)) return local->data_size(*inAddress, outDataSize);
        Value value;
        if (const OSStatus status = world_value(inObjectID, *inAddress, faults, &value)) return status;
        *outDataSize = size_of(value);
        return 0;
    });
}

OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress, UInt32,
                                    const void*, UInt32* ioDataSize, void* outData) {
    if (inAddress == nullptr || ioDataSize == nullptr || outData == nullptr) return kAudio_ParamError;
    return sim::guarded([&]() -> OSStatus {
        const world::Faults faults = world::faults();
        if (const OSStatus status = faulted_status(faults, inObjectID, *inAddress)) return status;
        if (auto local = sim::find_local_object(inObjectID)) return local->data(*inAddress, ioDataSize, outData);
        Value value;
        if (const OSStatus status = world_value(inObjectID, *inAddress, faults, &value)) return status;
        return copy_out(value, ioDataSize, outData);
    });
}

OSStatus AudioObjectSetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress, UInt32,
                                    const void*, UInt32 inDataSize, const void* inData) {
    if (inAddress == nullptr || inData == nullptr) return kAudio_ParamError;
    return sim::guarded([&]() -> OSStatus {
        const world::Faults faults = world::faults();
        if (const OSStatus status = faulted_status(faults, inObjectID, *inAddress)) return status;
        if (auto local = sim::find_local_object(inObjectID)) return local->set_data(*inAddress, inDataSize, inData);
        // Nothing the world holds is set by a client here.
        Value value;
        if (const OSStatus status = world_value(inObjectID, *inAddress, faults, &value)) return status;
        return kAudioHardwareUnknownPropertyError;
    });
}

}  // extern "C"
