// The capture source on Linux: one PipeWire capture stream (PipeWireCapture) that
// follows the meeting's playback streams, kept for the whole run, and a pass's source
// attached to it that delivers into the capture ring from PipeWire's real-time thread.
//
// The stream follows the meeting's streams by itself as they come and go, so a rebuild
// (the streams changed) needs no new stream: the pass detaches from it and the next one
// attaches. Only the cycles between the two are let go, not a new connection's start.
// A stream whose server went away, or that delivered nothing for a whole check period,
// is replaced.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "src/capture/capture_ring.h"
#include "src/linux/pipewire_capture.h"
#include "src/system/capture.h"

namespace tavrel_linux {

// The format a PipeWireCapture delivers: interleaved 32-bit float.
tavrel_audio::system::StreamFormat stream_format(const CaptureFormat& format);

// Where PipeWire's real-time thread hands each cycle: the ring of the pass attached now,
// or nowhere between passes. Lives as long as the stream that calls into it.
struct CaptureRelay {
    std::atomic<tavrel_audio::CaptureRing*> ring{nullptr};
    std::atomic<std::uint32_t> channels{0};   // the attached pass's channel count
    std::atomic<std::uint32_t> in_flight{0};  // calls of deliver() under way
    std::atomic<std::uint64_t> cycles{0};     // every cycle, attached or not

    static void deliver(void* user, const float* samples, std::uint32_t frames, std::uint32_t channels) noexcept;
    // Main thread: from now on cycles go to `ring`.
    void attach(tavrel_audio::CaptureRing* ring, std::uint32_t channels) noexcept;
    // Main thread: returns once no call of deliver() can reach the ring any more.
    void detach() noexcept;
};

// The run's capture stream following `target` (made, or made again, as needed), with a
// reconnect bound for a server that went away: "no_sound_server" when there never was
// one, "sound_server_lost" when it does not come back within 5 s.
PipeWireCapture& kept_capture(const Process& target);
CaptureRelay& kept_relay();
// How many streams kept_capture() has made in this run.
std::uint64_t kept_streams_made();
// The kept stream, if there is one now.
PipeWireCapture* kept_stream();
// Lets go of the kept stream, so that the next kept_capture() makes a new one.
void drop_kept_capture();

class PipeWireSource final : public tavrel_audio::system::CaptureSource {
public:
    // Over the kept stream for `target`; raises "unsupported_tap_format" when the stream
    // has no usable format, and what kept_capture() raises.
    explicit PipeWireSource(const Process& target);
    // Detaches from the stream; drops it when it delivered nothing since the check
    // before last (the pass ended because the stream stalled) or lost its server.
    ~PipeWireSource() override;

    tavrel_audio::system::StreamFormat format() const override { return format_; }
    void start(std::unique_ptr<tavrel_audio::CaptureRing>& ring) override;
    bool format_changed() override;
    bool format_change_announced() override;
    // The graph's clock runs whatever the app does: silence is delivered while it is quiet.
    bool output_running() override { return true; }

private:
    tavrel_audio::system::StreamFormat format_;
    std::uint64_t generation_seen_ = 0;
    std::uint64_t stream_made_ = 0;  // kept_streams_made() as of generation_seen_
    // The relay's cycle count at the last two checks (or the start).
    std::uint64_t cycles_before_last_ = 0;
    std::uint64_t cycles_at_last_ = 0;
};

}  // namespace tavrel_linux
