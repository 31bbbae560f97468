// Capture of one meeting application's own sound on a PipeWire server.
//
// PipeWire routes audio as a graph, so the way to hear one application and nothing
// else is to take part in the graph: one capture stream of ours, never connected by
// the session manager, with every output port of the application's playback streams
// (`Stream/Output/Audio` nodes) linked into it. The graph mixes what arrives at a port,
// so two streams of the app come out mixed, and the app's sound reaches us from the
// same cycle in which it reaches the sink. Another app playing on the same sink is
// never linked and never heard.
//
// Which streams are the app's: the PID of the client that made the node, resolved to
// a PID on this host, is the app's main process or one of its descendants (a Chromium
// app plays from its audio-service child). A native client's PID is the kernel's
// (`pipewire.sec.pid`, from the socket's peer credentials); a client of the PulseAudio
// protocol reports its own (`application.process.id`), and from a Flatpak sandbox
// that is its PID inside the sandbox, mapped back through `NSpid`.
//
// The stream is made to run even with nothing linked, so the graph's clock keeps
// delivering cycles (of silence) while the app is quiet, paused or between streams:
// the caller gets a timeline, not just the app's bursts.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "src/linux/capture_timeline.h"
#include "src/linux/process_records.h"

namespace tavrel_linux {

// What the capture stream delivers: interleaved 32-bit float at the graph's rate.
struct CaptureFormat {
    std::uint32_t rate = 0;      // frames per second; 0 before the stream has a format
    std::uint32_t channels = 0;  // front left, front right
};

// `CaptureBlock` (capture_timeline.h) is called on PipeWire's real-time thread with
// each cycle's samples, placed on the graph's clock: silence where the clock ran without
// a cycle of ours, an overlap between two drivers' cycles taken out. It must not
// allocate, lock, make a system call or log, and must return quickly.

class PipeWireCapture {
public:
    // Connects to the server as every client does (PIPEWIRE_REMOTE, XDG_RUNTIME_DIR),
    // makes the capture stream and starts it; `block` receives its samples from then
    // on. Returns once the stream runs and has its format. Raises "no_sound_server"
    // when no server answers or the stream does not start within two seconds.
    PipeWireCapture(CaptureBlock block, void* user);
    // Stops the stream (no call of `block` after it returns) and disconnects; the
    // links go with the connection.
    ~PipeWireCapture();
    PipeWireCapture(const PipeWireCapture&) = delete;
    PipeWireCapture& operator=(const PipeWireCapture&) = delete;

    // From now on, links every playback stream of `target` and its descendants into the
    // capture stream as soon as the stream and its ports appear, and forgets streams
    // that end. Waits until the server has taken the links of the streams already
    // there (at most two seconds).
    void follow(const Process& target);

    // The playback streams being captured now: their node ids, ascending. A change
    // means the meeting's set of streams changed.
    std::vector<std::uint32_t> streams() const;
    // Counts every change of streams(); lets a caller tell a change without a copy.
    std::uint64_t streams_generation() const;

    CaptureFormat format() const;
    // Counts every format the stream has been given (the first included).
    std::uint64_t format_generation() const;

    // The graph's quantum and rate as of the last cycle: frames per cycle, and its rate.
    std::uint32_t quantum() const;

    // False once the server has gone away (restarted, ended); the stream is dead then
    // and a new PipeWireCapture must be made.
    bool connected() const;

    // Cycles whose samples did not reach `block` because the stream had no buffer or
    // the buffer was malformed; counted on the real-time thread.
    std::uint64_t dropped_cycles() const;

    // What keeping the timeline on the clock took so far: silence filled in, silence and
    // sound taken out, and what is still owed.
    CaptureTimeline::Counts timeline() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavrel_linux
