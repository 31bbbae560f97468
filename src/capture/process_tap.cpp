#include "src/capture/process_tap.h"

#include <stdexcept>

#include "src/device/core_audio.h"

namespace tavrel_audio {

namespace {

constexpr char kTapName[] = "Tavrel";
constexpr char kAggregateName[] = "Tavrel (private)";
constexpr char kAggregateUidPrefix[] = "com.vostrel.meeting-audio.";

// Process taps exist from macOS 14.2 on; the tool as a whole runs from 12.0, so every
// call of the tap functions stands behind this test.
bool process_taps_available() { return NSProcessInfo::processInfo().isOperatingSystemAtLeastVersion({14, 2, 0}); }

}  // namespace

AudioStreamBasicDescription tap_format(AudioObjectID tap) {
    const AudioObjectPropertyAddress where =
        tavrel_mac::address(kAudioTapPropertyFormat, kAudioObjectPropertyScopeGlobal);
    AudioStreamBasicDescription format{};
    UInt32 size = sizeof format;
    tavrel_mac::check(AudioObjectGetPropertyData(tap, &where, 0, nullptr, &size, &format));
    return format;
}

bool acceptable_tap_format(const AudioStreamBasicDescription& format) {
    return format.mFormatID == kAudioFormatLinearPCM && format.mChannelsPerFrame == 1 && format.mBytesPerFrame >= 1 &&
           format.mBytesPerFrame <= 8 && format.mSampleRate >= 8000.0 && format.mSampleRate <= 192000.0;
}

bool tap_format_changed(const AudioStreamBasicDescription& accepted, const AudioStreamBasicDescription& now) {
    return now.mSampleRate != accepted.mSampleRate || now.mBytesPerFrame != accepted.mBytesPerFrame ||
           now.mChannelsPerFrame != accepted.mChannelsPerFrame || now.mFormatFlags != accepted.mFormatFlags;
}

CATapDescription capture_tap_description(const std::vector<AudioObjectID>& processes) {
    CATapDescription description = CATapDescription::initMonoMixdownOfProcesses(processes);
    description.setPrivate(true);
    // Not exclusive: the list names the processes that are tapped, not those left out.
    description.setExclusive(false);
    // The meeting must still be heard by the user while it is tapped.
    description.setMuteBehavior(CATapUnmuted);
    description.setName(kTapName);
    return description;
}

NSDictionary capture_aggregate_description(const std::string& uid, const std::string& tap_uuid) {
    NSDictionary tap_entry{
        {kAudioSubTapUIDKey, tap_uuid},
        {kAudioSubTapDriftCompensationKey, true},
    };
    return NSDictionary{
        {kAudioAggregateDeviceNameKey, std::string(kAggregateName)},
        {kAudioAggregateDeviceUIDKey, uid},
        {kAudioAggregateDeviceIsPrivateKey, true},
        {kAudioAggregateDeviceTapAutoStartKey, true},
        {kAudioAggregateDeviceTapListKey, NSDictionary::Array{tap_entry}},
    };
}

TapHandle::~TapHandle() {
    // `id_` is only ever set behind the availability test, so this call is behind it too.
    if (id_ != kAudioObjectUnknown) AudioHardwareDestroyProcessTap(id_);
}

void TapHandle::create(CATapDescription& description) {
    if (!process_taps_available()) throw std::runtime_error("macos_unsupported");
    AudioObjectID id = kAudioObjectUnknown;
    tavrel_mac::check(AudioHardwareCreateProcessTap(&description, &id));
    id_ = id;
}

AggregateDeviceHandle::~AggregateDeviceHandle() {
    if (id_ != kAudioObjectUnknown) AudioHardwareDestroyAggregateDevice(id_);
}

void AggregateDeviceHandle::create(const NSDictionary& description) {
    AudioObjectID id = kAudioObjectUnknown;
    tavrel_mac::check(AudioHardwareCreateAggregateDevice(&description, &id));
    id_ = id;
}

CaptureTap::CaptureTap(const std::vector<AudioObjectID>& processes) {
    description_ = capture_tap_description(processes);
    tap_.create(*description_);
    uid_ = kAggregateUidPrefix + NSUUID().UUIDString();
    aggregate_description_ = capture_aggregate_description(uid_, description_->UUID().UUIDString());
    aggregate_.create(aggregate_description_);
    format_ = tap_format(tap_.id());
    if (!acceptable_tap_format(format_)) throw std::runtime_error("unsupported_tap_format");
}

}  // namespace tavrel_audio
