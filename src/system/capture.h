// What `capture` needs of the platform: a source of the meeting's audio that delivers
// into the capture ring from the platform's audio thread, and a converter of what it
// delivers to 16 kHz mono 16-bit PCM.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "src/system/meetings.h"

namespace tavrel_audio {
struct CaptureRing;
}

namespace tavrel_audio::system {

// Linear PCM as a source delivers it: interleaved frames of `channels` samples each.
// Every field of the platform's own description of such a layout has its place here, so
// that a converter made from it reads exactly what the source delivers.
struct StreamFormat {
    double rate = 0;  // frames per second, as delivered (not as declared)
    std::uint32_t channels = 0;
    std::uint32_t bytes_per_frame = 0;  // the ring's unit: a block is a whole number of them
    std::uint32_t bits_per_channel = 0;
    bool is_float = false;
    bool is_signed_integer = false;
    bool big_endian = false;
    bool packed = false;           // the sample bits fill their bytes
    bool aligned_high = false;     // when not packed: the bits sit at the high end
    bool non_interleaved = false;  // one buffer per channel (the same thing for mono)
    bool non_mixable = false;

    bool operator==(const StreamFormat&) const = default;
};

// Raised when a source cannot be opened because one of its keys names a source that has
// gone since the list was read: the list is out of date, which a fresh one mends.
struct CaptureKeysGone : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The meeting's audio over one list of keys, for one capture pass. Main thread only,
// apart from the audio thread it starts.
class CaptureSource {
public:
    // Stops the audio thread before anything it writes into goes; a thread that cannot be
    // stopped keeps its ring (see start()).
    virtual ~CaptureSource() = default;

    // What it delivers: the ring's frames and the converter's input.
    virtual StreamFormat format() const = 0;

    // Starts delivering into `*ring` (reset for format().bytes_per_frame): from then on
    // the platform's audio thread counts every cycle and pushes each block into it (see
    // CaptureRing). When the thread cannot be stopped at the end, the source takes the
    // ring from `ring` and keeps it for the rest of the process, leaving `ring` empty.
    // Raises when the delivery cannot be started.
    virtual void start(std::unique_ptr<CaptureRing>& ring) = 0;

    // Reads the format afresh: true when what is delivered is no longer format(), and a
    // new source must be opened. Raises when it cannot be read.
    virtual bool format_changed() = 0;

    // True when the system has announced a change of format since the last call and a
    // fresh read confirms it (an announcement of nothing that matters is let go). Cheap
    // when nothing was announced: asked between taking frames and converting them.
    virtual bool format_change_announced() = 0;

    // True while one of the captured sources plays (runs its output), so that a source
    // whose thread delivers no cycle meanwhile has stalled. A platform whose clock
    // delivers cycles whatever the sources do answers true.
    virtual bool output_running() = 0;
};

// Opens a source over `keys` (a non-empty list from audio_processes(target)), not yet
// started. A platform that captures by keys (a Mac's tap names its process objects) uses
// them; one that follows the meeting's streams itself as they come and go (PipeWire
// links them) uses `target`, the meeting's main process. Raises CaptureKeysGone when one
// of the keys has gone, "unsupported_tap_format" when the format is not one a pass can
// capture, and the platform's code for any other failure.
std::unique_ptr<CaptureSource> open_capture_source(const Process& target, const std::vector<AudioKey>& keys);

// Most frames a converter takes in one call.
inline constexpr std::uint32_t kConverterInputFrames = 4096;

// A streaming converter from one StreamFormat to 16 kHz mono 16-bit signed native-endian
// PCM, its state carried from call to call (so the output does not depend on how the
// input is cut). Main thread only.
class Resampler {
public:
    virtual ~Resampler() = default;

    // Where the next input goes: room for kConverterInputFrames frames.
    virtual void* input_data() = 0;

    // Converts the first `frames` (1 to kConverterInputFrames) frames of input_data();
    // what comes out is then at converted(). Raises "conversion_failed" when the
    // converter fails.
    virtual void convert(std::uint32_t frames) = 0;

    // The samples the last convert() gave, possibly none.
    virtual const std::int16_t* converted() const = 0;
    virtual std::uint32_t converted_frames() const = 0;
};

// Raises "converter_unavailable" when no converter takes `from`.
std::unique_ptr<Resampler> make_resampler(const StreamFormat& from);

}  // namespace tavrel_audio::system
