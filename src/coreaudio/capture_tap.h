// The process tap and the private aggregate device that one capture pass reads through,
// and the listeners that hear of a change of their format.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/api/CATapDescription.h"
#include "platform/api/CoreAudio.h"
#include "platform/api/Foundation.h"

namespace tavrel_mac {

// The tap's stream format as the tap reports it now (not the aggregate device's).
// Raises "CoreAudio error N" when it cannot be read.
AudioStreamBasicDescription tap_format(AudioObjectID tap);

// The formats a pass can capture: linear PCM, one channel, 1 to 8 bytes per frame,
// 8 kHz to 192 kHz. Flags, bits and packet fields are the converter's business.
bool acceptable_tap_format(const AudioStreamBasicDescription& format);

// True when `now` differs from the pass's accepted format in anything the ring or the
// converter depends on: rate, bytes per frame, channels or flags.
bool tap_format_changed(const AudioStreamBasicDescription& accepted, const AudioStreamBasicDescription& now);

// Reads the nominal sample rate of `device` into *rate; the status of the read.
OSStatus read_nominal_rate(AudioObjectID device, Float64* rate);

// The system's default output device, kAudioObjectUnknown when there is none. Raises
// "CoreAudio error N" when it cannot be read.
AudioObjectID default_output_device();

// Raised when the tap cannot be made because a process object it names has gone: its
// process ended after the list was read. The message is the Core Audio error form.
struct ProcessesGone : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Listener blocks on the properties whose change ends a pass; `fired` is set (on a
// thread of the system's) once any of them reports a change. Removes every block it
// added when it goes. Main thread only, apart from the block.
class ChangeListener {
public:
    ChangeListener();
    ~ChangeListener();
    ChangeListener(const ChangeListener&) = delete;
    ChangeListener& operator=(const ChangeListener&) = delete;

    // Listens to `selector` of `object`. Raises "CoreAudio error N" when the block
    // cannot be added.
    void listen(AudioObjectID object, AudioObjectPropertySelector selector);
    // Shared with the block, which may be called late: it outlives the listener.
    const std::shared_ptr<std::atomic<bool>>& fired() const { return fired_; }

private:
    std::shared_ptr<std::atomic<bool>> fired_;
    mac::PropertyListenerBlock block_;
    std::vector<std::pair<AudioObjectID, AudioObjectPropertyAddress>> added_;
};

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

    // Raises ProcessesGone when a process object the description names has gone, and
    // "CoreAudio error N" when the tap cannot be made for another reason.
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
//
// A tap's declared format says nothing of the rate its frames come at. On macOS 15 and
// later the tap resamples to whatever the aggregate device runs at; on 14 it does not,
// and the frames come at the rate of the output the meeting plays through. So the
// device is set to run at the default output device's rate (as Chromium does on 14),
// which is right on both, and the frames are converted from the rate the device then
// reports.
class CaptureTap {
public:
    // Raises ProcessesGone when a listed process has ended, "CoreAudio error N" when the
    // tap, the device, a listener or the format cannot be made, read or set, and
    // "unsupported_tap_format" when the format or a rate is not one a pass can capture.
    explicit CaptureTap(const std::vector<AudioObjectID>& processes);
    CaptureTap(const CaptureTap&) = delete;
    CaptureTap& operator=(const CaptureTap&) = delete;

    AudioObjectID tap_id() const { return tap_.id(); }
    AudioObjectID device_id() const { return aggregate_.id(); }
    // The accepted tap format: the layout of the samples, and the acceptance input.
    const AudioStreamBasicDescription& format() const { return format_; }
    // What the I/O procedure delivers: the accepted format at the device's rate.
    AudioStreamBasicDescription stream_format() const;
    // Set (by a thread of the system's) once a listener reports a change of the tap's
    // format, the device's rate, the default output device or its rate; the caller
    // clears it when it looks.
    std::atomic<bool>& change_notice() const { return *listener_.fired(); }

    // Reads them again: true when the tap format changed in anything that matters
    // (tap_format_changed), or the device's rate, the default output device or its rate
    // differ from the start of the pass. Raises "CoreAudio error N" when one cannot be
    // read (an output device that has gone is a change).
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
    AudioObjectID output_device_ = kAudioObjectUnknown;  // the default output device at the start
    std::optional<double> output_rate_;                  // its rate; none when there is none
    double rate_ = 0;                                    // the device's rate, once set
    // Last: its blocks are removed before anything they listen to goes.
    ChangeListener listener_;
};

}  // namespace tavrel_mac
