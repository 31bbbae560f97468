#include "src/capture/capture_session.h"

#include <atomic>
#include <chrono>
#include <stdexcept>

#include "src/capture/capture_permission.h"
#include "src/capture/drain.h"
#include "src/cli/errors.h"
#include "src/cli/events.h"
#include "src/system/capture.h"
#include "src/system/scope.h"
#include "src/system/wakeup.h"

namespace tavrel_audio {

namespace {

// Starts the source's audio thread. On a Mac the first registration of a process whose
// permission is still open shows the consent prompt and blocks for up to a minute, so the
// permission is checked right before; when the start fails, a permission that went
// meanwhile is what is reported.
void start_source(system::CaptureSource& source, std::unique_ptr<CaptureRing>& ring) {
    require_capture_permission();
    try {
        source.start(ring);
    } catch (const std::runtime_error&) {
        require_capture_permission();
        throw;
    }
}

}  // namespace

const char* capture_session(const Lifetime& lifetime, const std::vector<system::AudioKey>& processes,
                            const char* reason, std::unique_ptr<CaptureRing>& ring_owner, int fd, bool* announced) {
    // Declared in the order of creation, so they are released in reverse: the converter,
    // then the source, which stops its audio thread before anything it reaches goes.
    std::unique_ptr<system::CaptureSource> source;
    try {
        source = system::open_capture_source(lifetime.target, processes);
    } catch (const system::CaptureKeysGone&) {
        // A process ended between the list and the source: the list is out of date.
        return code::processes_changed;
    }
    // The converter takes the frames as they come.
    const system::StreamFormat format = source->format();
    const std::unique_ptr<system::Resampler> resampler = system::make_resampler(format);
    CaptureRing& ring = *ring_owner;
    // Made once per ring, before its first audio thread starts, and kept with it.
    if (!ring.wakeup) ring.wakeup = system::make_wakeup();
    ring.reset(format.bytes_per_frame);
    start_source(*source, ring_owner);

    if (reason == nullptr)
        ready();
    else
        rebuilt(reason);
    if (announced != nullptr) *announced = true;

    auto next_check = std::chrono::steady_clock::now();
    // Since when the source has not run a cycle while a process ran its output.
    auto quiet_since = next_check;
    std::uint64_t cycles_seen = 0;
    for (;;) {
        system::PassScope scope;
        lifetime.checkAlive();
        if (ring.overflow.load(std::memory_order_seq_cst)) fail(code::capture_backlog);
        // Before anything more is drained: what follows such a block is not this pass's format.
        if (ring.layout_changed.load(std::memory_order_seq_cst)) return code::format_changed;
        const auto now = std::chrono::steady_clock::now();
        if (now >= next_check) {
            // A permission taken back mid-run silences a Mac's tap; nothing else would show it.
            require_capture_permission();
            // The format first: when both changed, the format is the reason.
            if (source->format_changed()) return code::format_changed;
            if (system::audio_processes(lifetime.target) != processes) {
                // Only the meeting's processes changed: what the ring holds is this pass's
                // audio in its format, and goes out rather than ending with the pass.
                for (std::uint32_t frames; (frames = take_waiting(ring, *resampler)) != 0;) {
                    if (source->format_change_announced()) return code::format_changed;
                    convert_input(*resampler, frames);
                    write_converted(*resampler, lifetime, fd);
                }
                return code::processes_changed;
            }
            // A source rests while nothing it hears runs its output; one that does not
            // run a cycle while something does has stalled, and a new one is opened.
            const std::uint64_t cycles = ring.cycles.load(std::memory_order_relaxed);
            if (cycles != cycles_seen || !source->output_running()) {
                cycles_seen = cycles;
                quiet_since = now;
            } else if (now - quiet_since >= kLongestWithoutCycles) {
                return code::capture_stalled;
            }
            next_check = std::chrono::steady_clock::now() + kCheckPeriod;
        }
        // The drain step, with a look at the system's announcements between taking the
        // frames and converting them: what the system delivers after it announces a
        // change can be in the new format, and converted as the old it would be noise.
        const std::uint32_t frames = take_waiting(ring, *resampler);
        if (frames == 0) {
            idle_wait(ring);
            continue;
        }
        if (source->format_change_announced()) return code::format_changed;
        convert_input(*resampler, frames);
        write_converted(*resampler, lifetime, fd);
        // With nothing more waiting, the next pass begins with the next block: one pass,
        // and one round of checks, per cycle of the source. A backlog is drained at once.
        idle_wait(ring);
    }
}

}  // namespace tavrel_audio
