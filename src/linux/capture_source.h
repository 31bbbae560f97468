// The capture source on Linux: a PipeWire capture stream that follows the meeting's
// playback streams (PipeWireCapture), delivering into the capture ring from PipeWire's
// real-time thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "src/capture/capture_ring.h"
#include "src/linux/pipewire_capture.h"
#include "src/system/capture.h"

namespace tavrel_linux {

// The format a PipeWireCapture delivers: interleaved 32-bit float.
tavrel_audio::system::StreamFormat stream_format(const CaptureFormat& format);

class PipeWireSource final : public tavrel_audio::system::CaptureSource {
public:
    // Connects and follows `target`'s streams; raises "no_sound_server" when no server
    // answers, "unsupported_tap_format" when the stream's format is not one a pass takes.
    explicit PipeWireSource(const Process& target);
    // The capture stream goes first: PipeWire calls deliver() no more once it has.
    ~PipeWireSource() override;

    tavrel_audio::system::StreamFormat format() const override { return format_; }
    void start(std::unique_ptr<tavrel_audio::CaptureRing>& ring) override;
    bool format_changed() override;
    bool format_change_announced() override;
    // The graph's clock runs whatever the app does: silence is delivered while it is quiet.
    bool output_running() override { return true; }

    // The streams being captured now, while the connection lives; none once the server
    // has gone (the caller then asks the server afresh).
    std::optional<std::vector<std::uint32_t>> streams() const;
    const Process& target() const { return target_; }

    // The source open for a capture pass now, if any (main thread only): the meeting's
    // stream list is read from it rather than from a new connection.
    static PipeWireSource* current();

private:
    static void deliver(void* user, const float* samples, std::uint32_t frames, std::uint32_t channels) noexcept;

    Process target_;
    // Null until start(); read by the real-time thread.
    std::atomic<tavrel_audio::CaptureRing*> ring_{nullptr};
    std::uint32_t channels_ = 0;
    tavrel_audio::system::StreamFormat format_;
    std::uint64_t generation_seen_ = 0;
    // Last: destroyed first, so that nothing above is reached by PipeWire's thread after.
    std::optional<PipeWireCapture> capture_;
};

}  // namespace tavrel_linux
