// The process tap and the private aggregate device that one capture pass reads through.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/api/CATapDescription.h"
#include "platform/api/CoreAudio.h"
#include "platform/api/Foundation.h"

namespace tavrel_audio {

// The tap's stream format as the tap reports it now (not the aggregate device's).
// Raises "CoreAudio error N" when it cannot be read.
AudioStreamBasicDescription tap_format(AudioObjectID tap);

// The formats a pass can capture: linear PCM, one channel, 1 to 8 bytes per frame,
// 8 kHz to 192 kHz. Flags, bits and packet fields are the converter's business.
bool acceptable_tap_format(const AudioStreamBasicDescription& format);

// True when `now` differs from the pass's accepted format in anything the ring or the
// converter depends on: rate, bytes per frame, channels or flags.
bool tap_format_changed(const AudioStreamBasicDescription& accepted, const AudioStreamBasicDescription& now);

// The rate the aggregate device `device` runs at (its nominal sample rate), which is the
// rate of the frames it delivers; a mixdown tap's format goes on declaring its own rate
// whatever the device runs at. None when it cannot be read or is not a rate a pass can
// capture (the same range as the tap format's).
std::optional<double> aggregate_rate(AudioObjectID device);

// A private, unmuted mono mixdown of exactly the listed process objects.
mac::TapDescription capture_tap_description(const std::vector<AudioObjectID>& processes);

// A private aggregate device whose only member is the tap with UUID `tap_uuid`.
mac::Dictionary capture_aggregate_description(const std::string& uid, const std::string& tap_uuid);

// A destroyed-on-scope-exit process tap; 0 until made. Main thread only.
class TapHandle {
public:
    TapHandle() = default;
    ~TapHandle();
    TapHandle(const TapHandle&) = delete;
    TapHandle& operator=(const TapHandle&) = delete;

    // Raises "CoreAudio error N" when the tap cannot be made.
    void create(const mac::TapDescription& description);
    AudioObjectID id() const { return id_; }

private:
    AudioObjectID id_ = kAudioObjectUnknown;
};

// A destroyed-on-scope-exit aggregate device; 0 until made. Main thread only.
class AggregateDeviceHandle {
public:
    AggregateDeviceHandle() = default;
    ~AggregateDeviceHandle();
    AggregateDeviceHandle(const AggregateDeviceHandle&) = delete;
    AggregateDeviceHandle& operator=(const AggregateDeviceHandle&) = delete;

    // Raises "CoreAudio error N" when the device cannot be made.
    void create(const mac::Dictionary& description);
    AudioObjectID id() const { return id_; }

private:
    AudioObjectID id_ = kAudioObjectUnknown;
};

// The tap over a pass's process list, the aggregate device around it and the tap
// format it was accepted with. Made at the start of a pass, destroyed at its end; a
// failure while it is being made releases what exists. Main thread only.
class CaptureTap {
public:
    // Raises "CoreAudio error N" when the tap, the device or the format cannot be made or
    // read, and "unsupported_tap_format" when the format is not one a pass can capture.
    explicit CaptureTap(const std::vector<AudioObjectID>& processes);
    CaptureTap(const CaptureTap&) = delete;
    CaptureTap& operator=(const CaptureTap&) = delete;

    AudioObjectID tap_id() const { return tap_.id(); }
    AudioObjectID device_id() const { return aggregate_.id(); }
    // The accepted tap format: the layout of the samples, and the acceptance input.
    const AudioStreamBasicDescription& format() const { return format_; }
    // What the I/O procedure delivers: the accepted format at the device's rate, or at
    // the format's own rate when the device's could not be read.
    AudioStreamBasicDescription stream_format() const;

    // Reads the tap format and the device's rate again: true when the format changed in
    // anything that matters (tap_format_changed) or the device's rate reads otherwise
    // than at the start of the pass. Raises "CoreAudio error N" when the format cannot
    // be read.
    bool stream_changed() const;

private:
    // Members are released in reverse: the aggregate description and UID, then the
    // aggregate device (which always goes before its tap), then the tap, then the tap
    // description. The device handle is declared before the texts it is made from so
    // that they are released first, as a Mac releases the description objects.
    mac::TapDescription description_;
    TapHandle tap_;
    AggregateDeviceHandle aggregate_;
    std::string uid_;
    mac::Dictionary aggregate_description_;
    AudioStreamBasicDescription format_{};
    std::optional<double> rate_;  // the device's rate, read once the format was accepted
};

}  // namespace tavrel_audio
