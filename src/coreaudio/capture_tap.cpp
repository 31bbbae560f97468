#include "src/coreaudio/capture_tap.h"

#include <stdexcept>

#include "src/cli/errors.h"
#include "src/coreaudio/properties.h"

namespace tavrel_mac {

namespace code = tavrel_audio::code;
using tavrel_audio::fail;

namespace {

constexpr char kTapName[] = "Tavrel";
constexpr char kAggregateName[] = "Tavrel (private)";
constexpr char kAggregateUidPrefix[] = "com.vostrel.meeting-audio.";

// Process taps exist from macOS 14.2 on; the tool as a whole runs from 12.0, so every
// call of the tap functions stands behind this test.
bool process_taps_available() { return mac::ProcessInfo::processInfo().isOperatingSystemAtLeastVersion({14, 2, 0}); }

}  // namespace

AudioStreamBasicDescription tap_format(AudioObjectID tap) {
    return value<AudioStreamBasicDescription>(tap, kAudioTapPropertyFormat);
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

OSStatus read_nominal_rate(AudioObjectID device, Float64* rate) {
    return read_value(device, kAudioDevicePropertyNominalSampleRate, rate);
}

AudioObjectID default_output_device() {
    return value<AudioObjectID>(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);
}

ChangeListener::ChangeListener() : fired_(std::make_shared<std::atomic<bool>>(false)) {
    // The block holds the flag, not the listener: a Mac may call it after the removal.
    block_ = mac::PropertyListenerBlock::make(
        [fired = fired_](UInt32, const AudioObjectPropertyAddress*) { fired->store(true, std::memory_order_seq_cst); });
}

ChangeListener::~ChangeListener() {
    for (const auto& [object, where] : added_)
        (void)mac::AudioObjectRemovePropertyListenerBlock(object, &where, block_);
}

void ChangeListener::listen(AudioObjectID object, AudioObjectPropertySelector selector) {
    const AudioObjectPropertyAddress where = address(selector, kAudioObjectPropertyScopeGlobal);
    // No queue: the block runs at once on the system's thread, and only stores the flag.
    check(mac::AudioObjectAddPropertyListenerBlock(object, &where, block_));
    added_.emplace_back(object, where);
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
    const OSStatus status = mac::AudioHardwareCreateProcessTap(description, &id);
    // The processes come and go between the list and the tap: a race, not a failure.
    if (status == kAudioHardwareBadObjectError) throw ProcessesGone(code::core_audio_prefix + std::to_string(status));
    check(status);
    id_ = id;
}

AggregateDeviceHandle::~AggregateDeviceHandle() {
    if (id_ != kAudioObjectUnknown) AudioHardwareDestroyAggregateDevice(id_);
}

void AggregateDeviceHandle::create(const mac::Dictionary& description) {
    AudioObjectID id = kAudioObjectUnknown;
    check(mac::AudioHardwareCreateAggregateDevice(description, &id));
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

    // Listening first, so that no change after a read goes unheard.
    listener_.listen(tap_.id(), kAudioTapPropertyFormat);
    listener_.listen(aggregate_.id(), kAudioDevicePropertyNominalSampleRate);
    listener_.listen(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);
    output_device_ = default_output_device();
    if (output_device_ != kAudioObjectUnknown) {
        listener_.listen(output_device_, kAudioDevicePropertyNominalSampleRate);
        Float64 output_rate = 0;
        const OSStatus status = read_nominal_rate(output_device_, &output_rate);
        // A device that went between the two reads leaves the aggregate's rate as it is.
        if (!object_gone(status)) {
            check(status);
            if (!capturable_rate(output_rate)) fail(code::unsupported_tap_format);
            output_rate_ = output_rate;
            const AudioObjectPropertyAddress where =
                address(kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal);
            check(AudioObjectSetPropertyData(aggregate_.id(), &where, 0, nullptr, sizeof output_rate, &output_rate));
        }
    }
    // What the device says it runs at now is what its frames come at; a rate it took
    // only later is a change the next check sees.
    Float64 rate = 0;
    check(read_nominal_rate(aggregate_.id(), &rate));
    if (!capturable_rate(rate)) fail(code::unsupported_tap_format);
    rate_ = rate;
}

AudioStreamBasicDescription CaptureTap::stream_format() const {
    AudioStreamBasicDescription stream = format_;
    stream.mSampleRate = rate_;
    return stream;
}

bool CaptureTap::stream_changed() const {
    if (tap_format_changed(format_, tap_format(tap_.id()))) return true;
    Float64 rate = 0;
    check(read_nominal_rate(aggregate_.id(), &rate));
    if (rate != rate_) return true;
    if (default_output_device() != output_device_) return true;
    if (output_device_ == kAudioObjectUnknown) return false;
    Float64 output_rate = 0;
    const OSStatus status = read_nominal_rate(output_device_, &output_rate);
    if (object_gone(status)) return output_rate_.has_value();
    check(status);
    return !output_rate_ || output_rate != *output_rate_;
}

}  // namespace tavrel_mac
