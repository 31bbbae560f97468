#include "src/capture/process_tap.h"

#include <stdexcept>

#include "src/cli/errors.h"
#include "src/device/core_audio.h"

namespace tavrel_audio {

namespace {

constexpr char kTapName[] = "Tavrel";
constexpr char kAggregateName[] = "Tavrel (private)";
constexpr char kAggregateUidPrefix[] = "com.vostrel.meeting-audio.";

// Process taps exist from macOS 14.2 on; the tool as a whole runs from 12.0, so every
// call of the tap functions stands behind this test.
bool process_taps_available() { return mac::ProcessInfo::processInfo().isOperatingSystemAtLeastVersion({14, 2, 0}); }

}  // namespace

AudioStreamBasicDescription tap_format(AudioObjectID tap) {
    const AudioObjectPropertyAddress where =
        tavrel_mac::address(kAudioTapPropertyFormat, kAudioObjectPropertyScopeGlobal);
    AudioStreamBasicDescription format{};
    UInt32 size = sizeof format;
    tavrel_mac::check(AudioObjectGetPropertyData(tap, &where, 0, nullptr, &size, &format));
    return format;
}

namespace {

// The rates a pass can capture: the converter's buffers are sized for 8 kHz and up.
bool capturable_rate(double rate) { return rate >= 8000.0 && rate <= 192000.0; }

}  // namespace

bool acceptable_tap_format(const AudioStreamBasicDescription& format) {
    return format.mFormatID == kAudioFormatLinearPCM && format.mChannelsPerFrame == 1 && format.mBytesPerFrame >= 1 &&
           format.mBytesPerFrame <= 8 && capturable_rate(format.mSampleRate);
}

bool tap_format_changed(const AudioStreamBasicDescription& accepted, const AudioStreamBasicDescription& now) {
    return now.mSampleRate != accepted.mSampleRate || now.mBytesPerFrame != accepted.mBytesPerFrame ||
           now.mChannelsPerFrame != accepted.mChannelsPerFrame || now.mFormatFlags != accepted.mFormatFlags;
}

std::optional<double> aggregate_rate(AudioObjectID device) {
    const AudioObjectPropertyAddress where =
        tavrel_mac::address(kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal);
    Float64 rate = 0;
    UInt32 size = sizeof rate;
    if (AudioObjectGetPropertyData(device, &where, 0, nullptr, &size, &rate) != noErr || size != sizeof rate ||
        !capturable_rate(rate))
        return std::nullopt;
    return rate;
}

mac::TapDescription capture_tap_description(const std::vector<AudioObjectID>& processes) {
    const mac::TapDescription description = mac::TapDescription::initMonoMixdownOfProcesses(processes);
    description.setPrivate(true);
    // Not exclusive: the list names the processes that are tapped, not those left out.
    description.setExclusive(false);
    // The meeting must still be heard by the user while it is tapped.
    description.setMuteBehavior(mac::CATapUnmuted);
    description.setName(kTapName);
    return description;
}

mac::Dictionary capture_aggregate_description(const std::string& uid, const std::string& tap_uuid) {
    const mac::Dictionary tap_entry = mac::Dictionary::dictionary({
        {kAudioSubTapUIDKey, tap_uuid},
        {kAudioSubTapDriftCompensationKey, true},
    });
    return mac::Dictionary::dictionary({
        {kAudioAggregateDeviceNameKey, std::string(kAggregateName)},
        {kAudioAggregateDeviceUIDKey, uid},
        {kAudioAggregateDeviceIsPrivateKey, true},
        {kAudioAggregateDeviceTapAutoStartKey, true},
        {kAudioAggregateDeviceTapListKey, mac::Dictionary::Array{tap_entry}},
    });
}

TapHandle::~TapHandle() {
    // `id_` is only ever set behind the availability test, so this call is behind it too.
    if (id_ != kAudioObjectUnknown) mac::AudioHardwareDestroyProcessTap(id_);
}

void TapHandle::create(const mac::TapDescription& description) {
    if (!process_taps_available()) fail(code::macos_unsupported);
    AudioObjectID id = kAudioObjectUnknown;
    tavrel_mac::check(mac::AudioHardwareCreateProcessTap(description, &id));
    id_ = id;
}

AggregateDeviceHandle::~AggregateDeviceHandle() {
    if (id_ != kAudioObjectUnknown) AudioHardwareDestroyAggregateDevice(id_);
}

void AggregateDeviceHandle::create(const mac::Dictionary& description) {
    AudioObjectID id = kAudioObjectUnknown;
    tavrel_mac::check(mac::AudioHardwareCreateAggregateDevice(description, &id));
    id_ = id;
}

CaptureTap::CaptureTap(const std::vector<AudioObjectID>& processes) {
    description_ = capture_tap_description(processes);
    tap_.create(description_);
    uid_ = kAggregateUidPrefix + mac::UUID::create().UUIDString();
    aggregate_description_ = capture_aggregate_description(uid_, description_.uuid().UUIDString());
    aggregate_.create(aggregate_description_);
    format_ = tap_format(tap_.id());
    if (!acceptable_tap_format(format_)) fail(code::unsupported_tap_format);
    rate_ = aggregate_rate(aggregate_.id());
}

AudioStreamBasicDescription CaptureTap::stream_format() const {
    AudioStreamBasicDescription stream = format_;
    stream.mSampleRate = rate_.value_or(format_.mSampleRate);
    return stream;
}

bool CaptureTap::stream_changed() const {
    return tap_format_changed(format_, tap_format(tap_.id())) || aggregate_rate(aggregate_.id()) != rate_;
}

}  // namespace tavrel_audio
