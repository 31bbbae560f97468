// The capture source of a Mac: a process tap over the meeting's process objects, read
// through a private aggregate device whose I/O procedure pushes into the capture ring.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "platform/api/CoreAudio.h"
#include "src/coreaudio/capture_io.h"
#include "src/coreaudio/capture_tap.h"
#include "src/system/capture.h"

namespace tavrel_mac {

// The seam's stream format of a Core Audio description, and back: every flag of a linear
// PCM description has its field, so the round trip is exact.
tavrel_audio::system::StreamFormat stream_format(const AudioStreamBasicDescription& description);
AudioStreamBasicDescription stream_description(const tavrel_audio::system::StreamFormat& format);

class TapSource final : public tavrel_audio::system::CaptureSource {
public:
    // Raises CaptureKeysGone when a listed process has ended, and what CaptureTap raises.
    explicit TapSource(const std::vector<AudioObjectID>& processes);

    tavrel_audio::system::StreamFormat format() const override;
    void start(std::unique_ptr<CaptureRing>& ring) override;
    bool format_changed() override;
    bool format_change_announced() override;
    bool output_running() override;

private:
    const std::vector<AudioObjectID> processes_;
    // Made in this order and released in reverse: the I/O procedure is stopped before the
    // device and the tap it reads go.
    std::optional<CaptureTap> tap_;
    std::optional<IOProcHandle> io_proc_;
};

}  // namespace tavrel_mac
