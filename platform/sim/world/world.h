// The simulated Mac's state: one directory, the world, named by MACSIM_ROOT.
//
// This library owns the world's format. macsim, the test fixtures, the stand-in
// meeting app and the stand-in platform all read and write the world through it.
//
// Layout (paths relative to the world's root):
//   System/Library/CoreServices/SystemVersion.plist    ProductVersion (default kDefaultOsVersion)
//   System/Library/PrivateFrameworks/TCC.framework/... the stand-in privacy framework, laid out
//                                                      as the world's macOS version has it
//                                                      (see init)
//   Applications/<Name>.app/Contents/Info.plist        CFBundleIdentifier, CFBundleExecutable
//   Applications/<Name>.app/Contents/MacOS/<exe>       the stand-in meeting app
//   Applications/<Name>.app/Contents/Frameworks/Helper.app/Contents/MacOS/Helper
//   usr/libexec/meeting-helper                         a helper outside every bundle
//   .macsim/                                           simulation state, one small JSON file per piece
//
// Every state file is replaced atomically (written beside, then renamed) and read
// fresh on every query; reads are cached by file identity and modification time, so
// a change is seen at once. Read-modify-write sequences hold the world lock.
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/sim/world/faults.h"

namespace world {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The OS version of a world that does not name one.
inline constexpr const char* kDefaultOsVersion = "14.5";

// The world's root: MACSIM_ROOT, or "/" when it is unset or empty. Readers (the stand-in
// inside the tool) take "/" as a Mac with nothing installed.
fs::path root();
// The world a program that changes worlds acts on (macsim, the stand-in app): MACSIM_ROOT,
// which must be set and name a world made by init. It never falls back to "/", so that a
// forgotten variable cannot install apps or state on the host's own file system. Throws
// std::runtime_error saying what is missing.
fs::path named_root();
// A path of the simulated Mac ("/Applications/x.app") inside the world.
fs::path resolve(std::string_view mac_path);
// The simulation state directory (root/.macsim).
fs::path state_dir();

// Reads a JSON state file; `fallback` when it does not exist. Throws on a file that
// exists but does not parse.
json read_json(const fs::path& file, const json& fallback = json::object());
// Replaces a file atomically, creating its directory.
void write_json(const fs::path& file, const json& value);
void write_file(const fs::path& file, std::string_view bytes);

// Exclusive lock over the world's state, across processes; hold it for
// read-modify-write sequences. Re-entrant within one thread is not supported.
class Lock {
public:
    Lock();
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    int fd_;
};

// A new object ID, never used before in this world (IDs start at 100; 1 is the system).
std::uint32_t allocate_id();

// Makes a world: the directory tree, the OS version, the privacy framework (copied
// from `tcc_library` when given). The framework's bundle is laid out as the OS version
// has it: up to macOS 15 a versioned bundle, the binary in Versions/A/TCC with the
// links Versions/Current -> A and TCC -> Versions/Current/TCC; from macOS 26 on a flat
// bundle, the binary at TCC.framework/TCC and nothing else.
void init(const fs::path& dir, const std::string& os_version, const std::optional<fs::path>& tcc_library);
// True when `os_version` ("26.0", "14.5") lays frameworks out flat (macOS 26 and later).
bool flat_frameworks(const std::string& os_version);
// True when a process tap of `os_version` resamples what it hears to the rate its
// aggregate device runs at (macOS 15 and later); on 14 it does not.
bool resamples_taps(const std::string& os_version);

// ---- OS version ------------------------------------------------------------------
std::string os_version();  // ProductVersion, or kDefaultOsVersion
void set_os_version(const std::string& version);

// ---- property lists (XML) ----------------------------------------------------------
// String values of a plist's top-level dictionary; none when unreadable.
std::optional<std::string> plist_string(const fs::path& file, const std::string& key);
void write_plist(const fs::path& file, const std::vector<std::pair<std::string, std::string>>& strings);

// ---- installed applications ----------------------------------------------------------
struct AppKind {
    std::string key;                // macsim's name: tencent, wemeet, zoom, teams, teams-classic
    std::string bundle_name;        // "zoom.us" for zoom.us.app
    std::string bundle_identifier;  // CFBundleIdentifier
    std::string executable;         // CFBundleExecutable
};
const std::vector<AppKind>& app_kinds();
const AppKind* find_app_kind(std::string_view key);
// The bundle's path inside the world.
fs::path bundle_path(const AppKind& kind);
fs::path bundle_executable(const AppKind& kind);
fs::path bundle_helper(const AppKind& kind);
fs::path outside_helper();
// Installs the bundle, with `app_binary` as its executable and its helper.
void install_app(const AppKind& kind, const fs::path& app_binary);
// Bundles under Applications/ with a readable Info.plist: (bundle path, identifier).
std::vector<std::pair<fs::path, std::string>> installed_bundles();

// ---- process identity ------------------------------------------------------------------
// The world tells a process from a later one with the same PID by its start time.
// The start time of `pid` in microseconds since the epoch, the value proc_pidinfo
// reports (boot time plus the kernel's start ticks); none when the process has gone or
// has exited and waits to be reaped.
std::optional<std::uint64_t> process_start_time(pid_t pid);
// Whole seconds since the epoch at boot, the same in every process of one boot (the
// kernel's own figure can move by a second as the wall clock is corrected).
std::uint64_t boot_seconds();
// The start time proc_pidinfo reports for `pid`, from the kernel's start ticks: the boot
// time, the ticks, and a part below one tick. A Mac keeps start times to the
// microsecond; Linux counts them in ticks (10 ms), so the part below a tick is drawn
// from the PID: fixed for the process, the same for every reader, within the tick the
// process started in, and growing with the PID.
std::uint64_t start_time_of(pid_t pid, std::uint64_t start_ticks);
// True while `pid` is still the process that started at `start_time`.
bool process_alive(pid_t pid, std::uint64_t start_time);

// ---- running applications ------------------------------------------------------------
struct RunningApp {
    pid_t pid = 0;
    std::uint64_t start_time = 0;   // microseconds since the epoch, as proc_pidinfo reports it
    std::string bundle_identifier;  // empty: none
    std::string executable_path;    // as launched (not resolved)
};
// Records in launch order; records of processes that have gone may remain.
std::vector<RunningApp> running_apps();
void add_running_app(const RunningApp& app);
void remove_running_app(pid_t pid);

// ---- audio process objects -------------------------------------------------------------
// Every process connected to the audio system has a process object, playing or not, as
// on a Mac: the stand-in app registers one when it starts (unless told it never uses
// audio). An object belongs to its process: once the process has ended (by any means,
// SIGKILL included) or its PID names another process, the object is no longer listed,
// and its ID is never used again.

// What a process plays: a sine of `tone_hz`, or the samples of a WAV file, from
// `epoch_ns` (steady clock) on, scaled by `level`; nothing when it names neither.
struct AudioSource {
    double tone_hz = 0;
    std::string wav;  // path of a WAV file, empty for a tone
    double level = 0.25;
    std::int64_t epoch_ns = 0;

    bool silent() const { return tone_hz <= 0 && wav.empty(); }
};
// How a client connects to the audio system, apart from what it plays.
struct AudioClient {
    // Whether its output runs (kAudioProcessPropertyIsRunningOutput): a process can run
    // its output while it plays silence (a muted call) or keep it stopped. None: running
    // exactly when it plays something.
    std::optional<bool> output_running;
    // Every aggregate device over a tap that names this process starts without error and
    // never calls its I/O procedures (a helper the system cannot clock, as a browser's
    // video-capture helper in a tap).
    bool stalls_taps = false;
};
struct AudioProcess {
    std::uint32_t id = 0;
    pid_t pid = 0;
    std::uint64_t start_time = 0;  // the process's, read when it registered; 0: it had gone already
    AudioSource source;
    bool output_running = false;
    bool stalls_taps = false;
};
// The process objects of processes that still run, in registration order: the
// system's process object list.
std::vector<AudioProcess> audio_processes();
// Every registration on file, in registration order, also those of processes that have
// ended since (they are swept away whenever registrations are written, unless the
// fault process_objects_linger keeps them).
std::vector<AudioProcess> audio_process_records();
// Registers a process object for `pid`, stamped with its start time, and returns its
// new ID.
std::uint32_t register_audio_process(pid_t pid, const AudioSource& source, const AudioClient& client = {});
// Starts or stops the output of every process object of `pid`; false when it has none.
bool set_output_running(pid_t pid, bool running);
void unregister_audio_process(std::uint32_t id);
void unregister_audio_processes_of(pid_t pid);

// ---- devices -----------------------------------------------------------------------
struct Device {
    std::uint32_t id = 0;
    std::string name;
    std::string uid;
    std::vector<std::uint32_t> input_streams{2};  // channels per stream
    std::vector<std::uint32_t> output_streams{2};
    bool alive = true;
    // "" (none), "null" (the property reads back null) or "invalid" (the string has
    // no UTF-8 form).
    std::string name_fault;
    std::string uid_fault;
};
struct DeviceTable {
    std::vector<Device> devices;  // in the system's order
    std::optional<std::uint32_t> default_input;
    std::optional<std::uint32_t> default_output;
};
DeviceTable devices();
void save_devices(const DeviceTable& table);
// Adds a device and returns its new ID.
std::uint32_t add_device(Device device);
// The same for a device with these streams (channels per stream), alive and without faults.
std::uint32_t add_device(const std::string& name, const std::string& uid,
                         std::vector<std::uint32_t> input_streams = {2},
                         std::vector<std::uint32_t> output_streams = {2});

// ---- faults (faults.h) -------------------------------------------------------------------
// The settings as they stand, typed; cached by the file's identity and modification
// time, so a control call may read them every time. Throws on a file that does not parse.
Faults faults();
// Sets one fault after checking its key and value (FaultError, nothing changed); a value
// that switches the fault off clears it.
void set_fault(std::string_view key, const json& value);
// Clears one fault, or all when `key` is empty; FaultError for a key the table does not know.
void clear_fault(std::string_view key);

// ---- process taps ----------------------------------------------------------------------
// The format a process tap declares (kAudioTapPropertyFormat) and the layout of the
// samples it delivers. The tool's taps are mono mixdowns: one channel, always.
struct TapFormat {
    double sample_rate = 48000;
    std::uint32_t bytes_per_frame = 4;
    std::uint32_t channels = 1;
    bool is_float = true;
    bool big_endian = false;
    std::uint32_t bits = 32;               // bits per channel; 0: 8 * bytes per frame / channels
    std::uint32_t format_id = 0x6c70636d;  // 'lpcm'

    bool operator==(const TapFormat&) const = default;
};
TapFormat tap_format();
// Throws std::invalid_argument for a channel count other than one.
void set_tap_format(const TapFormat& format);

// How a private aggregate device around a tap runs.
struct AggregateSettings {
    // The rate it runs at (kAudioDevicePropertyNominalSampleRate), which is the rate of
    // the frames it delivers; none: the tap format's rate.
    std::optional<double> device_rate;
    // A device made with the tap auto-start key does not call its I/O procedures until
    // a tapped process plays a sound; false: it runs from its start whatever the key.
    bool tap_autostart = true;

    bool operator==(const AggregateSettings&) const = default;
};
// The lowest and highest device rate the world takes.
inline constexpr double kLowestDeviceRate = 1000;
inline constexpr double kHighestDeviceRate = 1000000;
AggregateSettings aggregate_settings();
// The rate the output the meeting plays through runs at: the device rate, or the tap
// format's rate when none is set.
double device_rate();
// Throws std::invalid_argument for a rate outside kLowestDeviceRate..kHighestDeviceRate.
void set_device_rate(std::optional<double> rate);
void set_tap_autostart(bool on);

// ---- privacy ---------------------------------------------------------------------------
// The audio-capture decision as the system holds it for the responsible process (on a
// Mac: the app that started the tool), and how the simulated user answers its prompt.
// The prompt is shown by a privacy request, and by the first I/O procedure a process
// creates while the decision is still open.
struct Privacy {
    std::string status = "undecided";  // granted, denied, undecided
    std::string answer = "none";       // what the prompt answers: allow, deny, none
    int requests = 0;                  // prompts shown so far
    int prompt_delay_ms = 50;          // how long the user takes to answer a prompt
};
Privacy privacy();
void save_privacy(const Privacy& value);

// ---- objects alive in a process of the simulated Mac -------------------------------------
// Taps, aggregate devices, I/O procedures and audio queues that a process holds, so
// that tests can see what a run left behind. `kind` is tap, aggregate, ioproc or queue.
// As on a Mac, what a process holds is released when it ends, however it ends: the
// objects of an owner that has gone (or whose PID names another process now) are no
// longer live; they are kept apart as left at exit, so that a test can still tell a
// run that released everything from one that ended holding something.
struct LiveObject {
    std::string kind;
    std::uint32_t id = 0;
    pid_t owner = 0;
    json detail;
    std::uint64_t owner_start = 0;  // the owner's start time; add_live fills it in when 0
};
void add_live(const LiveObject& object);
void remove_live(const std::string& kind, std::uint32_t id);
// The objects of owners that still run.
std::vector<LiveObject> live_objects();
// The objects owners still held when they ended.
std::vector<LiveObject> left_at_exit();

// ---- what devices played --------------------------------------------------------------------
// 16-bit mono samples at 24 kHz that an audio queue played into the device `uid`.
fs::path played_file(const std::string& uid);
void append_played(const std::string& uid, const std::int16_t* samples, std::size_t count);
std::vector<std::int16_t> played(const std::string& uid);

}  // namespace world
