// What `play` and `probe` need of the platform's output: the devices the tool may play
// into, the default devices, and an output queue bound to one device.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tavrel_audio::system {

// One device `play` accepts: the probe report lists it, `play` takes its id.
struct OutputDevice {
    std::string id;            // what the parent passes to `play` (a device UID on a Mac)
    std::string name;          // for people
    std::uint64_t handle = 0;  // the backend's own reference to it (an object ID on a Mac)
};

// The devices `play` accepts, in the system's order. Raises when the inventory as a whole
// cannot be read.
std::vector<OutputDevice> output_devices();

enum class DeviceRole { input, output };

// The id of the system's default device for `role`. Raises when there is none or it
// cannot be read; the probe report then says null.
std::string default_device(DeviceRole role);

// An output queue bound to one device: 24 kHz mono 16-bit little-endian frames, played in
// order, sped up (1.0 to 1.25) without a change of pitch. It reports the frames that have
// played; acknowledging them is the tool's business. Main thread only, apart from the
// platform's own threads.
class OutputQueue {
public:
    // Stops playing at once and lets go of the device.
    virtual ~OutputQueue() = default;

    // Plays `bytes` of PCM (an even number, at least 2) as frame `sequence` after every
    // frame enqueued before. A queue that had played everything may start afresh here and
    // let go of what it held: those frames are appended to `played` as take_played would,
    // also when this raises.
    virtual void enqueue(std::uint32_t sequence, const std::uint8_t* pcm, std::uint32_t bytes,
                         std::vector<std::uint32_t>& played) = 0;

    // The speed of what plays from now on, in thousandths: 1000 (unchanged) to 1250.
    virtual void set_rate(std::uint32_t thousandths) = 0;

    // Raises "output_removed" when the device has gone or changed its id, and
    // "output_changed" when the queue no longer plays into it.
    virtual void supervise_device() = 0;

    // Appends to `played` the sequences of the frames that have played since the last
    // call: each once, in enqueue order, never before its last sample has played. What it
    // appended before raising stays appended. Raises "output_clock_changed" when the
    // queue's clock broke.
    virtual void take_played(std::vector<std::uint32_t>& played) = 0;

    // Raises "output_stalled" when frames are pending and, as of the last take_played,
    // the queue has made no progress for more than ten seconds.
    virtual void check_progress() = 0;
};

// A queue bound to `device` (one of output_devices()), ready for its first frame.
std::unique_ptr<OutputQueue> open_output_queue(const OutputDevice& device);

}  // namespace tavrel_audio::system
