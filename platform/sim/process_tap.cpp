// Process taps, aggregate devices and device I/O procedures on Linux.
//
// A tap remembers, when it is made, what the tapped processes play (their world
// registrations: a tone or a WAV file, from a start time on) and synthesises that
// sound, mixed down to mono. An aggregate device names its tap by the tap's UUID.
//
// The tap declares the world's tap format, read fresh on every property read. The
// frames an aggregate device delivers take the layout of that format. From macOS 15 on
// the tap resamples to whatever the device runs at: the device's nominal rate follows
// the world's device rate (the output the meeting plays through; the tap format's rate
// when the world names none) until a client sets it, and the frames come at that rate.
// On macOS 14 the tap does not resample: the frames come at the output's rate whatever
// the device's nominal rate says, and that reads the tap's declared rate until a
// client sets it. Each cycle delivers kBufferFrames frames, so the period is
// kBufferFrames / rate.
//
// A device made with the tap auto-start key calls no procedure until a tapped process
// runs its output (whatever it plays), then runs on. A tap that names a process which
// stalls taps, or the fault io_never_runs, makes a device that starts and never calls.
//
// Starting an I/O procedure starts two threads. The I/O thread calls the procedure
// once a cycle, on absolute deadlines; it never reads the world, allocates or locks.
// The watcher re-reads the world's tap format and device settings every kWatchPeriod,
// tells the property listeners of the tap's format and the devices' rates what changed
// and only then hands the new stream to the I/O thread through a mailbox of two atomic
// pointers, so a change reaches the delivered audio at the next cycle after its
// notification. Every kSurveyEvery watches it also reads the process object list,
// silences the tapped processes that have left it, as a Mac does for a process that
// exits, and notes whether any tapped process runs its output.
//
// Without the audio-capture permission everything here succeeds and the I/O procedure
// is handed zeros, as on a Mac; the first I/O procedure a process creates while the
// decision is open shows the consent prompt (consent.h).
//
// Taps and aggregate devices live in this process only; each is also recorded in the
// world as a live object while it exists, so tests can see what a run left behind.
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/api/CATapDescription.h"
#include "platform/api/CoreAudio.h"
#include "platform/api/Foundation.h"
#include "platform/sim/cf.h"
#include "platform/sim/consent.h"
#include "platform/sim/guarded.h"
#include "platform/sim/objc.h"
#include "platform/sim/objects.h"
#include "platform/sim/pcm.h"
#include "platform/sim/thread_name.h"
#include "platform/sim/world/wav.h"
#include "platform/sim/world/world.h"

namespace {

using json = world::json;
using Clock = std::chrono::steady_clock;

// Frames of each I/O cycle: the HAL's default buffer frame size. A Mac calls with a
// fixed number of frames and lets the period follow the rate, so every rate is
// delivered exactly on average (11025 Hz: a cycle every 46.4 ms).
constexpr UInt32 kBufferFrames = 512;
// The widest frame the world's tap format can name (macsim takes BYTES up to 64).
constexpr UInt32 kMostFrameBytes = 64;
// How often a running device's watcher reads the world.
constexpr std::chrono::milliseconds kWatchPeriod{20};
// Every this many watches the watcher also reads the tapped processes' state: which have
// ended, whether any runs its output.
constexpr std::uint64_t kSurveyEvery = 5;
// Mach absolute time on Apple silicon: 24 MHz ticks, 125/3 nanoseconds each.
constexpr std::uint64_t kTimebaseNumer = 125;
constexpr std::uint64_t kTimebaseDenom = 3;
// The longest the I/O thread sleeps before it looks at its stop flag again, so that a
// slow cycle (64 ms at 8 kHz, half a second at 1 kHz) never holds up a stop.
constexpr std::chrono::milliseconds kLongestNap{10};

// ---- what a tap hears ----------------------------------------------------------------------

// One tapped process's sound as its registration describes it.
struct Source {
    AudioObjectID object = 0;  // the process object it plays through
    double tone_hz = 0;
    double level = 0;
    std::int64_t epoch_ns = 0;
    std::vector<float> wav;  // mono samples in [-1, 1); empty for a tone
    double wav_rate = 0;

    // The sound `since_epoch_ns` after the process began to play.
    double at(double since_epoch_ns) const {
        if (since_epoch_ns < 0) return 0;
        const double seconds = since_epoch_ns * 1e-9;
        if (wav.empty()) {
            const double cycles = tone_hz * seconds;
            return level * std::sin(2 * M_PI * (cycles - std::floor(cycles)));
        }
        const double position = seconds * wav_rate;
        const double whole = std::floor(position);
        const double fraction = position - whole;
        const auto count = static_cast<double>(wav.size());
        const auto first = static_cast<std::size_t>(std::fmod(whole, count));
        const std::size_t second = first + 1 == wav.size() ? 0 : first + 1;
        return level * (wav[first] + fraction * (wav[second] - wav[first]));
    }
};

// A tap as made; never changed afterwards, so the I/O threads of aggregate devices
// built on it may read it without a lock.
struct Tap {
    AudioObjectID id = 0;
    std::string uuid;
    std::string name;
    std::vector<AudioObjectID> processes;
    std::vector<AudioObjectID> tapped;  // the process objects it hears, as of its making
    bool stalls = false;                // a tapped process stalls every device over it
    bool mono = true;
    bool is_private = false;
    bool exclusive = false;
    long mute = 0;
    std::vector<Source> sources;
};

AudioStreamBasicDescription describe(const world::TapFormat& format) {
    AudioStreamBasicDescription d{};
    d.mSampleRate = format.sample_rate;
    d.mFormatID = format.format_id;
    // The samples always fill their width (see `Renderer`), whatever bits are reported.
    d.mFormatFlags = (format.is_float ? kAudioFormatFlagIsFloat : kAudioFormatFlagIsSignedInteger) |
                     kAudioFormatFlagIsPacked | (format.big_endian ? kAudioFormatFlagIsBigEndian : 0);
    d.mBytesPerPacket = format.bytes_per_frame;
    d.mFramesPerPacket = 1;
    d.mBytesPerFrame = format.bytes_per_frame;
    d.mChannelsPerFrame = format.channels;
    d.mBitsPerChannel = format.bits != 0       ? format.bits
                        : format.channels != 0 ? 8 * format.bytes_per_frame / format.channels
                                               : 8 * format.bytes_per_frame;
    return d;
}

bool among(const std::vector<AudioObjectID>& ids, AudioObjectID id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

std::vector<Source> sources_of(const std::vector<world::AudioProcess>& listed,
                               const std::vector<AudioObjectID>& tapped) {
    std::vector<Source> sources;
    for (const world::AudioProcess& process : listed) {
        if (!among(tapped, process.id)) continue;
        if (process.source.silent()) continue;  // a client that plays nothing adds nothing
        Source source;
        source.object = process.id;
        source.tone_hz = process.source.tone_hz;
        source.level = process.source.level;
        source.epoch_ns = process.source.epoch_ns;
        if (!process.source.wav.empty()) {
            try {
                const world::Wav wav = world::read_wav(process.source.wav);
                if (wav.sample_rate == 0 || wav.frames() == 0) continue;
                for (std::int16_t sample : wav.mono()) source.wav.push_back(float(sample) / 32768.0f);
                source.wav_rate = wav.sample_rate;
            } catch (const std::exception&) {
                continue;  // a file that cannot be read plays nothing
            }
        }
        sources.push_back(std::move(source));
    }
    return sources;
}

// What a client can change of an aggregate device, shared by its object and its running
// procedures' watchers.
struct AggregateState {
    // The nominal rate a client set; 0 until one does. Written by AudioObjectSetPropertyData,
    // read by property reads and the watchers.
    std::atomic<double> set_rate{0};
    // The tap resamples to the device's rate (macOS 15 and later). Fixed at creation.
    bool resamples = true;
};

// The nominal rate of an aggregate device (kAudioDevicePropertyNominalSampleRate) and the
// rate its frames come at.
struct Rates {
    double nominal = 0;
    double frames = 0;

    bool operator==(const Rates&) const = default;
};

Rates rates_of(const world::TapFormat& format, const world::AggregateSettings& settings, const AggregateState& state) {
    const double output = settings.device_rate.value_or(format.sample_rate);
    const double set = state.set_rate.load(std::memory_order_relaxed);
    if (state.resamples) {
        const double rate = set > 0 ? set : output;
        return {rate, rate};
    }
    // Unresampled, the output's frames pass through at the output's pace, whatever the
    // device is told; until then it reads what its only member declares.
    return {set > 0 ? set : format.sample_rate, output};
}

// Whether any process the tap hears runs its output.
bool any_output_running(const Tap& tap, const std::vector<world::AudioProcess>& listed) {
    return std::any_of(listed.begin(), listed.end(),
                       [&](const world::AudioProcess& p) { return p.output_running && among(tap.tapped, p.id); });
}

// What a running device delivers. Immutable once made: the I/O thread reads the one it
// was handed while the watcher prepares the next.
struct Stream {
    std::optional<sim::PcmLayout> layout;  // none: a format the stand-in cannot write (silence)
    UInt32 frame_bytes = 0;
    UInt32 channels = 0;
    double rate = 0;
    bool autostart = true;  // the world honours the tap auto-start key
};

// The stream for the world's format and settings; none when the device cannot run so.
std::optional<Stream> stream_of(const world::TapFormat& format, const world::AggregateSettings& settings,
                                const AggregateState& state) {
    const double rate = rates_of(format, settings, state).frames;
    if (!(rate >= world::kLowestDeviceRate && rate <= world::kHighestDeviceRate)) return std::nullopt;
    if (format.bytes_per_frame > kMostFrameBytes) return std::nullopt;
    Stream stream;
    stream.layout = sim::pcm_layout(describe(format));
    stream.frame_bytes = format.bytes_per_frame;
    stream.channels = format.channels;
    stream.rate = rate;
    stream.autostart = settings.tap_autostart;
    return stream;
}

// Hands streams from the watcher to the I/O thread. The watcher makes and frees them;
// the I/O thread only swaps pointers, so it never allocates, frees or waits.
class StreamMailbox {
public:
    StreamMailbox() = default;
    StreamMailbox(const StreamMailbox&) = delete;
    StreamMailbox& operator=(const StreamMailbox&) = delete;
    ~StreamMailbox() {
        delete posted_.load();
        delete retired_.load();
    }

    // Watcher: the stream to deliver from the next cycle on. One posted before and not
    // yet taken is replaced.
    void post(std::unique_ptr<Stream> stream) {
        collect();
        delete posted_.exchange(stream.release(), std::memory_order_acq_rel);
    }
    // Watcher: frees the stream the I/O thread gave up.
    void collect() { delete retired_.exchange(nullptr, std::memory_order_acq_rel); }

    // I/O thread: the stream to deliver from now on, `current` when nothing new came.
    // `current` is handed over for freeing; while the last one handed over has not been
    // collected, a new stream waits for the next cycle.
    Stream* take(Stream* current) noexcept {
        if (retired_.load(std::memory_order_acquire) != nullptr) return current;
        Stream* next = posted_.exchange(nullptr, std::memory_order_acq_rel);
        if (next == nullptr) return current;
        retired_.store(current, std::memory_order_release);
        return next;
    }

private:
    std::atomic<Stream*> posted_{nullptr};   // written by both: the watcher posts, the I/O thread takes
    std::atomic<Stream*> retired_{nullptr};  // written by both: the I/O thread hands over, the watcher frees
};

// ---- property answers ------------------------------------------------------------------------

OSStatus answer_bytes(const void* value, UInt32 needed, UInt32* size, void* out) {
    if (size == nullptr || out == nullptr) return kAudioHardwareIllegalOperationError;
    if (*size < needed) return kAudioHardwareBadPropertySizeError;
    std::memcpy(out, value, needed);
    *size = needed;
    return kAudioHardwareNoError;
}

OSStatus answer_string(const std::string& text, UInt32* size, void* out) {
    if (size == nullptr || out == nullptr) return kAudioHardwareIllegalOperationError;
    if (*size < sizeof(CFStringRef)) return kAudioHardwareBadPropertySizeError;
    const CFStringRef string = sim::make_cfstring_utf8(text);
    return answer_bytes(&string, sizeof string, size, out);
}

OSStatus answer_size(UInt32 needed, UInt32* size) {
    if (size == nullptr) return kAudioHardwareIllegalOperationError;
    *size = needed;
    return kAudioHardwareNoError;
}

class TapObject final : public sim::LocalObject {
public:
    explicit TapObject(std::shared_ptr<const Tap> tap) : tap_(std::move(tap)) {}

    OSStatus data_size(const AudioObjectPropertyAddress& address, UInt32* size) override {
        switch (address.mSelector) {
            case kAudioTapPropertyFormat:
                return answer_size(sizeof(AudioStreamBasicDescription), size);
            case kAudioObjectPropertyName:
                return answer_size(sizeof(CFStringRef), size);
            default:
                return kAudioHardwareUnknownPropertyError;
        }
    }

    OSStatus data(const AudioObjectPropertyAddress& address, UInt32* size, void* out) override {
        switch (address.mSelector) {
            case kAudioTapPropertyFormat: {
                // Read fresh: the world's format may change while the tap exists.
                AudioStreamBasicDescription format;
                try {
                    format = describe(world::tap_format());
                } catch (const std::exception&) {
                    return kAudioHardwareUnspecifiedError;
                }
                return answer_bytes(&format, sizeof format, size, out);
            }
            case kAudioObjectPropertyName:
                return answer_string(tap_->name, size, out);
            default:
                return kAudioHardwareUnknownPropertyError;
        }
    }

private:
    std::shared_ptr<const Tap> tap_;
};

class AggregateObject final : public sim::LocalObject {
public:
    AggregateObject(std::string name, std::string uid, std::shared_ptr<AggregateState> state)
        : name_(std::move(name)), uid_(std::move(uid)), state_(std::move(state)) {}

    OSStatus data_size(const AudioObjectPropertyAddress& address, UInt32* size) override {
        switch (address.mSelector) {
            case kAudioObjectPropertyName:
            case kAudioDevicePropertyDeviceUID:
                return answer_size(sizeof(CFStringRef), size);
            case kAudioDevicePropertyNominalSampleRate:
                return answer_size(sizeof(Float64), size);
            case kAudioDevicePropertyBufferFrameSize:
                return answer_size(sizeof(UInt32), size);
            default:
                return kAudioHardwareUnknownPropertyError;
        }
    }

    OSStatus data(const AudioObjectPropertyAddress& address, UInt32* size, void* out) override {
        switch (address.mSelector) {
            case kAudioObjectPropertyName:
                return answer_string(name_, size, out);
            case kAudioDevicePropertyDeviceUID:
                return answer_string(uid_, size, out);
            case kAudioDevicePropertyNominalSampleRate: {
                // Read fresh: the device follows the world's rate while it exists.
                Float64 rate;
                try {
                    rate = rates_of(world::tap_format(), world::aggregate_settings(), *state_).nominal;
                } catch (const std::exception&) {
                    return kAudioHardwareUnspecifiedError;
                }
                return answer_bytes(&rate, sizeof rate, size, out);
            }
            case kAudioDevicePropertyBufferFrameSize: {
                const UInt32 frames = kBufferFrames;
                return answer_bytes(&frames, sizeof frames, size, out);
            }
            default:
                return kAudioHardwareUnknownPropertyError;
        }
    }

    OSStatus set_data(const AudioObjectPropertyAddress& address, UInt32 size, const void* data) override {
        if (address.mSelector != kAudioDevicePropertyNominalSampleRate) return kAudioHardwareUnknownPropertyError;
        if (size != sizeof(Float64)) return kAudioHardwareBadPropertySizeError;
        Float64 rate;
        std::memcpy(&rate, data, sizeof rate);
        if (!(rate >= world::kLowestDeviceRate && rate <= world::kHighestDeviceRate))
            return kAudioDeviceUnsupportedFormatError;
        state_->set_rate.store(rate, std::memory_order_relaxed);
        return kAudioHardwareNoError;
    }

private:
    const std::string name_;
    const std::string uid_;
    const std::shared_ptr<AggregateState> state_;
};

// ---- the I/O thread ------------------------------------------------------------------------------

std::int64_t nanoseconds(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Everything one running I/O procedure needs, prepared on AudioDeviceStart. Owned by
// the control thread; while the threads run, `current` and the buffers are the I/O
// thread's, the mailbox is shared as it says.
struct Renderer {
    Renderer() = default;
    Renderer(const Renderer&) = delete;  // `input` points into the object itself
    Renderer& operator=(const Renderer&) = delete;
    ~Renderer() { delete current; }

    std::shared_ptr<const Tap> tap;
    std::shared_ptr<AggregateState> aggregate;
    Stream* current = nullptr;  // owned; the I/O thread swaps it for what the mailbox holds
    StreamMailbox mailbox;
    // What the stream in use was made from; the watcher's own from the start on.
    world::TapFormat format_seen;
    world::AggregateSettings settings_seen;
    Rates rates_seen;
    bool autostart_key = false;  // the device was made with the tap auto-start key
    bool never_runs = false;     // the device starts and never calls
    // Whether any tapped process runs its output, as the watcher last read it; read by
    // the I/O thread while the device is dormant.
    std::atomic<bool> output_running{false};
    // One flag per tapped source, set by the watcher once its process has left the
    // process object list; the I/O thread mixes nothing of it from then on.
    std::unique_ptr<std::atomic<bool>[]> ended;
    Clock::time_point start;
    std::uint64_t two_buffers_block = 0;    // 1-based block that comes as two buffers; 0: none
    std::uint64_t partial_frame_block = 0;  // 1-based block one byte short; 0: none
    std::vector<float> mix = std::vector<float>(kBufferFrames);
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(std::size_t(kBufferFrames) * kMostFrameBytes);
    // A buffer list with room for two buffers (the fault that splits a block).
    alignas(AudioBufferList) std::byte input_storage[sizeof(AudioBufferList) + sizeof(AudioBuffer)]{};
    AudioBufferList* input = new (input_storage) AudioBufferList{};
    AudioBufferList output{};  // no output streams

    // Mixes the tapped sound of one cycle into `mix`: frame i is what played at
    // first_ns + i / rate. True when any of it is not silence.
    bool mix_cycle(std::int64_t first_ns, double rate) {
        std::fill(mix.begin(), mix.end(), 0.0f);
        for (std::size_t s = 0; s < tap->sources.size(); ++s) {
            if (ended[s].load(std::memory_order_relaxed)) continue;
            const Source& source = tap->sources[s];
            const double offset = double(first_ns - source.epoch_ns);
            for (UInt32 i = 0; i < kBufferFrames; ++i) mix[i] += static_cast<float>(source.at(offset + i * 1e9 / rate));
        }
        return std::any_of(mix.begin(), mix.end(), [](float value) { return value != 0.0f; });
    }

    // Writes `mix` into `bytes` in the stream's layout, every channel the same; zeros
    // when the sound is not `heard`.
    void write_cycle(const Stream& stream, bool heard) {
        const std::size_t size = std::size_t(kBufferFrames) * stream.frame_bytes;
        if (!stream.layout || !heard) {
            std::fill(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size), std::uint8_t{0});
            return;
        }
        const sim::PcmLayout& layout = *stream.layout;
        for (UInt32 i = 0; i < kBufferFrames; ++i) {
            std::uint8_t* frame = bytes.data() + std::size_t(i) * stream.frame_bytes;
            for (UInt32 c = 0; c < layout.channels; ++c) sim::pcm_write(layout, mix[i], frame + c * layout.width);
        }
    }
};

struct IOProc {
    std::uint32_t id = 0;
    AudioObjectID device = 0;
    AudioDeviceIOProc proc = nullptr;
    void* client = nullptr;
    std::shared_ptr<const Tap> tap;
    std::shared_ptr<AggregateState> aggregate;
    std::unique_ptr<Renderer> renderer;  // made on start
    std::thread thread;                  // runs between start and stop
    std::thread watcher;                 // runs between start and stop
    std::atomic<bool> stop{false};       // written by the control thread, read by the I/O thread and the watcher
    sim::PermissionWatch permission;     // runs with the thread

    bool running() const { return thread.joinable(); }

    // Sleeps until `deadline`, looking at the stop flag at least every kLongestNap.
    // False when the procedure is being stopped.
    bool nap_until(Clock::time_point deadline) const {
        for (;;) {
            if (stop.load(std::memory_order_acquire)) return false;
            const Clock::time_point now = Clock::now();
            if (now >= deadline) return true;
            std::this_thread::sleep_until(std::min(deadline, now + kLongestNap));
        }
    }

    void run() noexcept {
        sim::name_this_thread("sim.io");
        Renderer& r = *renderer;
        // Cycles are timed from the last change of stream, on absolute deadlines: a late
        // wake-up is caught up, never carried forward.
        std::int64_t cycle_start = nanoseconds(r.start);
        std::int64_t segment_start = cycle_start;
        std::uint64_t segment_cycles = 0;
        std::uint64_t calls = 0;
        // A device the system cannot clock starts and never calls.
        if (r.never_runs) {
            while (nap_until(Clock::now() + kLongestNap)) {
            }
            return;
        }
        // A device made with the tap auto-start key does not run until a tapped process
        // runs its output; after that it runs through silence.
        bool dormant = r.autostart_key;
        for (;;) {
            Stream* next = r.mailbox.take(r.current);
            if (next != r.current) {
                r.current = next;
                segment_start = cycle_start;
                segment_cycles = 0;
            }
            const Stream& stream = *r.current;
            const std::int64_t cycle_end =
                segment_start + std::llround(double(segment_cycles + 1) * kBufferFrames * 1e9 / stream.rate);
            if (!nap_until(Clock::time_point(std::chrono::nanoseconds(cycle_end)))) return;
            const std::int64_t first_ns = cycle_start;
            cycle_start = cycle_end;
            ++segment_cycles;

            if (dormant && stream.autostart && !r.output_running.load(std::memory_order_relaxed)) continue;
            dormant = false;
            r.mix_cycle(first_ns, stream.rate);
            // Without the permission the tapped audio never reaches the procedure.
            r.write_cycle(stream, permission.granted());

            const std::uint64_t number = ++calls;
            const UInt32 size = kBufferFrames * stream.frame_bytes;
            AudioBuffer* buffers = r.input->mBuffers;
            r.input->mNumberBuffers = 1;
            buffers[0] = {stream.channels, size, r.bytes.data()};
            if (number == r.two_buffers_block) {
                const UInt32 head = (kBufferFrames / 2) * stream.frame_bytes;
                r.input->mNumberBuffers = 2;
                buffers[0].mDataByteSize = head;
                buffers[1] = {stream.channels, size - head, r.bytes.data() + head};
            } else if (number == r.partial_frame_block && size > 0) {
                buffers[0].mDataByteSize = size - 1;
            }
            // The device's clock counts from its first cycle. Now is the end of the
            // cycle's input; the input began a cycle earlier; output would be due a
            // cycle later. Host times are Mach ticks, not nanoseconds.
            const double cycle_ns = double(kBufferFrames) * 1e9 / stream.rate;
            const auto stamp = [&](double sample, double ns) {
                AudioTimeStamp t{};
                t.mSampleTime = sample;
                t.mHostTime = static_cast<UInt64>(ns) * kTimebaseDenom / kTimebaseNumer;
                t.mRateScalar = 1;
                t.mFlags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid;
                return t;
            };
            const double first_sample = double(number - 1) * kBufferFrames;
            const AudioTimeStamp input_time = stamp(first_sample, double(first_ns));
            const AudioTimeStamp now = stamp(first_sample + kBufferFrames, double(first_ns) + cycle_ns);
            const AudioTimeStamp output_time = stamp(first_sample + 2 * kBufferFrames, double(first_ns) + 2 * cycle_ns);
            r.output.mNumberBuffers = 0;
            proc(device, &now, r.input, &input_time, &r.output, &output_time, client);
        }
    }

    // Reads the world every kWatchPeriod. When the tap format, the device's rates or the
    // output's rate changed, it tells their property listeners, then posts the new
    // stream. A rate the device cannot run at is not taken: the device goes on as it was.
    void watch() noexcept {
        sim::name_this_thread("sim.tap-watch");
        Renderer& r = *renderer;
        for (std::uint64_t wake = 1; nap_until(Clock::now() + kWatchPeriod); ++wake) {
            r.mailbox.collect();
            if (wake % kSurveyEvery == 0) survey(r);
            try {
                const world::TapFormat format = world::tap_format();
                const world::AggregateSettings settings = world::aggregate_settings();
                const Rates rates = rates_of(format, settings, *r.aggregate);
                if (format == r.format_seen && settings == r.settings_seen && rates == r.rates_seen) continue;
                if (!(format == r.format_seen)) sim::notify_listeners(tap->id, kAudioTapPropertyFormat);
                if (rates.nominal != r.rates_seen.nominal)
                    sim::notify_listeners(device, kAudioDevicePropertyNominalSampleRate);
                if (settings.device_rate.value_or(format.sample_rate) !=
                    r.settings_seen.device_rate.value_or(r.format_seen.sample_rate))
                    for (const world::Device& output : world::devices().devices)
                        sim::notify_listeners(output.id, kAudioDevicePropertyNominalSampleRate);
                r.format_seen = format;
                r.settings_seen = settings;
                r.rates_seen = rates;
                if (const std::optional<Stream> stream = stream_of(format, settings, *r.aggregate))
                    r.mailbox.post(std::make_unique<Stream>(*stream));
            } catch (const std::exception&) {
                // A world file that cannot be read now is read again next time.
            }
        }
    }

    // Reads the tapped processes' state. Silences the tapped sources whose process has
    // ended (a Mac drops a process that exits from the taps that name it, which then
    // deliver silence in its place) and notes whether any tapped process runs its output.
    static void survey(Renderer& r) noexcept {
        try {
            const std::vector<world::AudioProcess> listed = world::audio_processes();
            for (std::size_t s = 0; s < r.tap->sources.size(); ++s) {
                const AudioObjectID object = r.tap->sources[s].object;
                const bool still = std::any_of(listed.begin(), listed.end(),
                                               [&](const world::AudioProcess& p) { return p.id == object; });
                if (!still) r.ended[s].store(true, std::memory_order_relaxed);
            }
            r.output_running.store(any_output_running(*r.tap, listed), std::memory_order_relaxed);
        } catch (const std::exception&) {
            // A list that cannot be read now is read again next time.
        }
    }

    void halt() {
        if (!running()) return;
        stop.store(true, std::memory_order_release);
        thread.join();
        if (watcher.joinable()) watcher.join();
        permission.stop();
        stop.store(false, std::memory_order_relaxed);
        renderer.reset();
    }
};

struct Aggregate {
    AudioObjectID id = 0;
    std::string name;
    std::string uid;
    bool autostart = false;  // made with the tap auto-start key
    std::shared_ptr<const Tap> tap;
    std::shared_ptr<AggregateState> state;
    std::map<std::uint32_t, std::unique_ptr<IOProc>> procs;
};

// Control calls may come from any thread; the I/O threads never take this lock, so a
// control call may hold it while it joins one of them.
struct Registry {
    std::mutex mutex;
    std::map<AudioObjectID, std::shared_ptr<const Tap>> taps;
    std::map<AudioObjectID, std::unique_ptr<Aggregate>> aggregates;
};

// Never destroyed: I/O threads the program left running at exit must not be torn down
// under it by static destruction.
Registry& registry() {
    static Registry* all = new Registry;
    return *all;
}

// ---- helpers ----------------------------------------------------------------------------

AudioDeviceIOProcID proc_handle(std::uint32_t id) {
    return reinterpret_cast<AudioDeviceIOProcID>(static_cast<std::uintptr_t>(id));
}

std::uint32_t proc_number(AudioDeviceIOProcID handle) {
    const auto value = reinterpret_cast<std::uintptr_t>(handle);
    return value > UINT32_MAX ? 0 : static_cast<std::uint32_t>(value);
}

// The procedure `handle` registered on `device`, or a status saying why there is none.
OSStatus find_proc(Registry& all, AudioObjectID device, AudioDeviceIOProcID handle, Aggregate** aggregate,
                   IOProc** proc) {
    const auto found = all.aggregates.find(device);
    if (found == all.aggregates.end()) return kAudioHardwareBadDeviceError;
    *aggregate = found->second.get();
    const auto it = found->second->procs.find(proc_number(handle));
    if (it == found->second->procs.end()) return kAudioHardwareIllegalOperationError;
    *proc = it->second.get();
    return kAudioHardwareNoError;
}

// A boolean of a description.
bool read_flag(const mac::Dictionary& dictionary, const char* key, bool fallback, bool* ok) {
    const std::optional<mac::Dictionary::Value> value = sim::object_for_key(dictionary, key);
    if (!value) return fallback;
    if (const bool* flag = std::get_if<bool>(&*value)) return *flag;
    *ok = false;
    return fallback;
}

// Process taps exist from macOS 14.2 on; before that the two tap calls do nothing.
bool taps_exist() { return mac::ProcessInfo::processInfo().isOperatingSystemAtLeastVersion({14, 2, 0}); }

// A text of a description, or null when it is absent or not text.
const std::string* read_text(const std::optional<mac::Dictionary::Value>& value) {
    return value ? std::get_if<std::string>(&*value) : nullptr;
}

}  // namespace

// ---- tap descriptions --------------------------------------------------------------------

namespace mac {

TapDescription TapDescription::initMonoMixdownOfProcesses(const std::vector<AudioObjectID>& processes) {
    auto impl = std::make_shared<Impl>();
    impl->processes = processes;
    impl->mono = true;
    impl->uuid = UUID::create();
    return TapDescription(std::move(impl));
}

void TapDescription::setPrivate(bool value) const { impl_->is_private = value; }
void TapDescription::setExclusive(bool value) const { impl_->exclusive = value; }
void TapDescription::setMuteBehavior(TapMuteBehavior value) const { impl_->mute = value; }
void TapDescription::setName(const std::string& value) const { impl_->name = value; }
UUID TapDescription::uuid() const { return impl_->uuid; }

OSStatus AudioHardwareCreateProcessTap(const TapDescription& description, AudioObjectID* outTapID) {
    if (!description || outTapID == nullptr) return kAudioHardwareIllegalOperationError;
    return sim::guarded([&]() -> OSStatus {
        if (!taps_exist()) return kAudioHardwareUnsupportedOperationError;
        if (sim::audio_system_unresponsive()) return sim::kConsentPromptTimedOut;
        if (const auto status = world::faults().tap_create_status) return *status;
        const TapDescription::Impl& d = *description.impl();
        auto tap = std::make_shared<Tap>();
        tap->uuid = d.uuid.UUIDString();
        tap->name = d.name;
        tap->processes = d.processes;
        tap->mono = d.mono;
        tap->is_private = d.is_private;
        tap->exclusive = d.exclusive;
        tap->mute = d.mute;
        // A Mac refuses to tap an object that is gone: a process that ended after the
        // list was read.
        const world::Faults faults = world::faults();
        const std::vector<world::AudioProcess> listed =
            faults.process_objects_linger ? world::audio_process_records() : world::audio_processes();
        for (const AudioObjectID object : tap->processes)
            if (std::none_of(listed.begin(), listed.end(),
                             [&](const world::AudioProcess& p) { return p.id == object; }))
                return kAudioHardwareBadObjectError;
        for (const world::AudioProcess& process : listed) {
            // An exclusive description names the processes left out.
            if (among(tap->processes, process.id) == tap->exclusive) continue;
            tap->tapped.push_back(process.id);
            tap->stalls = tap->stalls || process.stalls_taps;
        }
        Registry& all = registry();
        std::lock_guard<std::mutex> guard(all.mutex);
        for (const auto& [id, other] : all.taps)
            if (other->uuid == tap->uuid) return kAudioHardwareIllegalOperationError;
        tap->sources = sources_of(listed, tap->tapped);
        tap->id = world::allocate_id();
        world::add_live({"tap",
                         tap->id,
                         ::getpid(),
                         {{"processes", tap->processes},
                          {"name", tap->name},
                          {"mono", tap->mono},
                          {"private", tap->is_private},
                          {"exclusive", tap->exclusive},
                          {"mute", tap->mute},
                          {"uuid", tap->uuid}}});
        sim::register_local_object(tap->id, std::make_shared<TapObject>(tap));
        all.taps[tap->id] = tap;
        *outTapID = tap->id;
        return kAudioHardwareNoError;
    });
}

OSStatus AudioHardwareCreateAggregateDevice(const Dictionary& description, AudioObjectID* outDeviceID) {
    if (!description || outDeviceID == nullptr) return kAudioHardwareIllegalOperationError;
    return sim::guarded([&]() -> OSStatus {
        if (sim::audio_system_unresponsive()) return sim::kConsentPromptTimedOut;
        if (const auto status = world::faults().aggregate_create_status) return *status;
        const Dictionary& d = description;
        bool ok = true;
        std::string name;
        if (const auto value = sim::object_for_key(d, kAudioAggregateDeviceNameKey)) {
            const auto* text = std::get_if<std::string>(&*value);
            if (text == nullptr) return kAudioHardwareIllegalOperationError;
            name = *text;
        }
        const auto uid_value = sim::object_for_key(d, kAudioAggregateDeviceUIDKey);
        const std::string* uid = read_text(uid_value);
        if (uid == nullptr || uid->empty()) return kAudioHardwareIllegalOperationError;
        const bool is_private = read_flag(d, kAudioAggregateDeviceIsPrivateKey, false, &ok);
        const bool autostart = read_flag(d, kAudioAggregateDeviceTapAutoStartKey, false, &ok);
        const auto taps_value = sim::object_for_key(d, kAudioAggregateDeviceTapListKey);
        const auto* taps = taps_value ? std::get_if<Dictionary::Array>(&*taps_value) : nullptr;
        // The stand-in's aggregate devices exist to read one tap.
        if (taps == nullptr || taps->size() != 1 || !taps->front()) return kAudioHardwareIllegalOperationError;
        const Dictionary& entry = taps->front();
        const auto tap_uid_value = sim::object_for_key(entry, kAudioSubTapUIDKey);
        const std::string* tap_uid = read_text(tap_uid_value);
        if (tap_uid == nullptr) return kAudioHardwareIllegalOperationError;
        const bool drift = read_flag(entry, kAudioSubTapDriftCompensationKey, false, &ok);
        if (!ok) return kAudioHardwareIllegalOperationError;

        Registry& all = registry();
        std::lock_guard<std::mutex> guard(all.mutex);
        std::shared_ptr<const Tap> tap;
        for (const auto& [id, candidate] : all.taps)
            if (candidate->uuid == *tap_uid) tap = candidate;
        if (!tap) return kAudioHardwareBadObjectError;
        for (const auto& [id, other] : all.aggregates)
            if (other->uid == *uid) return kAudioHardwareIllegalOperationError;

        auto aggregate = std::make_unique<Aggregate>();
        aggregate->id = world::allocate_id();
        aggregate->name = name;
        aggregate->uid = *uid;
        aggregate->autostart = autostart;
        aggregate->tap = tap;
        aggregate->state = std::make_shared<AggregateState>();
        aggregate->state->resamples = world::resamples_taps(world::os_version());
        json keys = json::array();
        for (const auto& [key, value] : d.impl()->entries) keys.push_back(key);
        world::add_live({"aggregate",
                         aggregate->id,
                         ::getpid(),
                         {{"name", name},
                          {"uid", *uid},
                          {"private", is_private},
                          {"tapautostart", autostart},
                          {"tap_uid", *tap_uid},
                          {"drift", drift},
                          {"tap", tap->id},
                          {"keys", keys}}});
        sim::register_local_object(aggregate->id, std::make_shared<AggregateObject>(name, *uid, aggregate->state));
        *outDeviceID = aggregate->id;
        all.aggregates[aggregate->id] = std::move(aggregate);
        return kAudioHardwareNoError;
    });
}

OSStatus AudioHardwareDestroyProcessTap(AudioObjectID inTapID) {
    return sim::guarded([&]() -> OSStatus {
        if (!taps_exist()) return kAudioHardwareUnsupportedOperationError;
        Registry& all = registry();
        std::lock_guard<std::mutex> guard(all.mutex);
        if (all.taps.erase(inTapID) == 0) return kAudioHardwareBadObjectError;
        // Aggregate devices built on it keep their own reference and go on hearing it.
        sim::unregister_local_object(inTapID);
        world::remove_live("tap", inTapID);
        return kAudioHardwareNoError;
    });
}

}  // namespace mac

extern "C" {

OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID inDeviceID) {
    return sim::guarded([&]() -> OSStatus {
        Registry& all = registry();
        std::lock_guard<std::mutex> guard(all.mutex);
        const auto found = all.aggregates.find(inDeviceID);
        if (found == all.aggregates.end()) return kAudioHardwareBadObjectError;
        // As on a Mac, procedures still running are stopped, and their registrations go
        // with the device.
        for (auto& [id, proc] : found->second->procs) {
            proc->halt();
            world::remove_live("ioproc", id);
        }
        all.aggregates.erase(found);
        sim::unregister_local_object(inDeviceID);
        world::remove_live("aggregate", inDeviceID);
        return kAudioHardwareNoError;
    });
}

OSStatus AudioDeviceCreateIOProcID(AudioObjectID inDevice, AudioDeviceIOProc inProc, void* inClientData,
                                   AudioDeviceIOProcID* outIOProcID) {
    if (inProc == nullptr || outIOProcID == nullptr) return kAudioHardwareIllegalOperationError;
    return sim::guarded([&]() -> OSStatus {
        Registry& all = registry();
        {
            std::lock_guard<std::mutex> guard(all.mutex);
            if (all.aggregates.count(inDevice) == 0) return kAudioHardwareBadDeviceError;
        }
        // The prompt may block for a minute; other control calls go on meanwhile.
        if (const OSStatus status = sim::consent_for_io_proc()) return status;
        std::lock_guard<std::mutex> guard(all.mutex);
        const auto found = all.aggregates.find(inDevice);
        if (found == all.aggregates.end()) return kAudioHardwareBadDeviceError;
        if (const auto status = world::faults().ioproc_create_status) return *status;
        auto proc = std::make_unique<IOProc>();
        proc->id = world::allocate_id();
        proc->device = inDevice;
        proc->proc = inProc;
        proc->client = inClientData;
        proc->tap = found->second->tap;
        proc->aggregate = found->second->state;
        world::add_live({"ioproc", proc->id, ::getpid(), {{"device", inDevice}}});
        *outIOProcID = proc_handle(proc->id);
        found->second->procs[proc->id] = std::move(proc);
        return kAudioHardwareNoError;
    });
}

OSStatus AudioDeviceDestroyIOProcID(AudioObjectID inDevice, AudioDeviceIOProcID inIOProcID) {
    return sim::guarded([&]() -> OSStatus {
        Registry& all = registry();
        std::lock_guard<std::mutex> guard(all.mutex);
        Aggregate* aggregate = nullptr;
        IOProc* proc = nullptr;
        if (const OSStatus status = find_proc(all, inDevice, inIOProcID, &aggregate, &proc)) return status;
        if (const auto status = world::faults().ioproc_destroy_status) return *status;
        proc->halt();
        world::remove_live("ioproc", proc->id);
        aggregate->procs.erase(proc->id);
        return kAudioHardwareNoError;
    });
}

OSStatus AudioDeviceStart(AudioObjectID inDevice, AudioDeviceIOProcID inProcID) {
    return sim::guarded([&]() -> OSStatus {
        Registry& all = registry();
        std::lock_guard<std::mutex> guard(all.mutex);
        if (inProcID == nullptr) {
            // Starts the device alone; it has no audio of its own to deliver.
            return all.aggregates.count(inDevice) != 0 ? kAudioHardwareNoError : kAudioHardwareBadDeviceError;
        }
        Aggregate* aggregate = nullptr;
        IOProc* proc = nullptr;
        if (const OSStatus status = find_proc(all, inDevice, inProcID, &aggregate, &proc)) return status;
        if (proc->running()) return kAudioHardwareNoError;
        const world::Faults faults = world::faults();
        if (faults.device_start_status) return *faults.device_start_status;

        const world::TapFormat format = world::tap_format();
        const world::AggregateSettings settings = world::aggregate_settings();
        const std::optional<Stream> stream = stream_of(format, settings, *proc->aggregate);
        if (!stream) return kAudioDeviceUnsupportedFormatError;
        auto renderer = std::make_unique<Renderer>();
        renderer->tap = proc->tap;
        renderer->aggregate = proc->aggregate;
        renderer->current = new Stream(*stream);
        renderer->format_seen = format;
        renderer->settings_seen = settings;
        renderer->rates_seen = rates_of(format, settings, *proc->aggregate);
        renderer->autostart_key = aggregate->autostart;
        renderer->never_runs = faults.io_never_runs || proc->tap->stalls;
        renderer->output_running.store(any_output_running(*proc->tap, world::audio_processes()),
                                       std::memory_order_relaxed);
        renderer->ended = std::make_unique<std::atomic<bool>[]>(proc->tap->sources.size());
        renderer->two_buffers_block = faults.io_two_buffers.value_or(0);
        renderer->partial_frame_block = faults.io_partial_frame.value_or(0);
        renderer->start = Clock::now();
        proc->renderer = std::move(renderer);
        proc->stop.store(false, std::memory_order_relaxed);
        try {
            proc->permission.start();
            proc->thread = std::thread(&IOProc::run, proc);
            proc->watcher = std::thread(&IOProc::watch, proc);
        } catch (const std::exception&) {
            proc->halt();
            proc->permission.stop();
            proc->renderer.reset();
            return kAudioHardwareUnspecifiedError;
        }
        return kAudioHardwareNoError;
    });
}

OSStatus AudioDeviceStop(AudioObjectID inDevice, AudioDeviceIOProcID inProcID) {
    return sim::guarded([&]() -> OSStatus {
        Registry& all = registry();
        std::lock_guard<std::mutex> guard(all.mutex);
        if (inProcID == nullptr)
            return all.aggregates.count(inDevice) != 0 ? kAudioHardwareNoError : kAudioHardwareBadDeviceError;
        Aggregate* aggregate = nullptr;
        IOProc* proc = nullptr;
        if (const OSStatus status = find_proc(all, inDevice, inProcID, &aggregate, &proc)) return status;
        if (const auto status = world::faults().device_stop_status) return *status;
        proc->halt();
        return kAudioHardwareNoError;
    });
}

}  // extern "C"
