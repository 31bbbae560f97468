#include "platform/sim/world/world.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace world {

namespace {

std::runtime_error failure(const std::string& what) { return std::runtime_error("world: " + what); }

fs::path file(std::string_view name) { return state_dir() / std::string(name); }

// Reads of state files are cached by identity and modification time: a replaced file
// has a new inode, a rewritten one a new time.
struct Stamp {
    dev_t device = 0;
    ino_t inode = 0;
    timespec modified{};
    off_t size = 0;

    bool operator==(const Stamp& other) const {
        return device == other.device && inode == other.inode && size == other.size &&
               modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
    }
};

// None when the file does not exist.
std::optional<Stamp> stamp_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return Stamp{st.st_dev, st.st_ino, st.st_mtim, st.st_size};
}

struct CachedFile {
    Stamp stamp;
    json value;
};

// Never destroyed: stand-in threads (an I/O procedure's permission watcher) may still
// read the world while the program exits.
std::mutex& cache_mutex = *new std::mutex;
std::map<std::string, CachedFile>& cache = *new std::map<std::string, CachedFile>;

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw failure("cannot read " + path.string());
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace

fs::path root() {
    const char* value = std::getenv("MACSIM_ROOT");
    if (value == nullptr || *value == '\0') return "/";
    return value;
}

fs::path named_root() {
    const char* value = std::getenv("MACSIM_ROOT");
    if (value == nullptr || *value == '\0')
        throw std::runtime_error(
            "no world named: set MACSIM_ROOT to a world made with `macsim init DIR` "
            "(the host's own / is never used as a world)");
    const fs::path named(value);
    std::error_code error;
    if (!fs::is_directory(named / ".macsim", error))
        throw std::runtime_error("MACSIM_ROOT=" + named.string() + " is not a world (make one with `macsim init " +
                                 named.string() + "`)");
    return named;
}

fs::path resolve(std::string_view mac_path) {
    while (!mac_path.empty() && mac_path.front() == '/') mac_path.remove_prefix(1);
    return root() / std::string(mac_path);
}

fs::path state_dir() { return root() / ".macsim"; }

json read_json(const fs::path& path, const json& fallback) {
    const std::optional<Stamp> stamp = stamp_of(path);
    if (!stamp) return fallback;
    const std::string key = path.string();
    {
        std::lock_guard<std::mutex> guard(cache_mutex);
        auto it = cache.find(key);
        if (it != cache.end() && it->second.stamp == *stamp) return it->second.value;
    }
    std::string text;
    try {
        text = read_all(path);
    } catch (const std::exception&) {
        // Removed between stat and open: there is no such state. Any other failure
        // (no descriptor left) is no answer, and must not pass for an empty one.
        if (!stamp_of(path)) return fallback;
        throw;
    }
    json value = json::parse(text, nullptr, false);
    if (value.is_discarded()) throw failure("malformed " + key);
    std::lock_guard<std::mutex> guard(cache_mutex);
    cache[key] = CachedFile{*stamp, value};
    return value;
}

void write_file(const fs::path& path, std::string_view bytes) {
    // A bare file name ("played.wav") has no folder to make: it goes where we are.
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    fs::path temporary = path;
    temporary += ".tmp." + std::to_string(::getpid());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) throw failure("cannot write " + temporary.string());
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) throw failure("cannot write " + temporary.string());
    }
    fs::rename(temporary, path);
}

void write_json(const fs::path& path, const json& value) { write_file(path, value.dump(2) + "\n"); }

Lock::Lock() {
    fs::create_directories(state_dir());
    fd_ = ::open((state_dir() / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) throw failure("cannot open the world lock");
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
            ::close(fd_);
            throw failure("cannot lock the world");
        }
    }
}

Lock::~Lock() {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
}

std::uint32_t allocate_id() {
    Lock lock;
    json counter = read_json(file("next_id.json"), json{{"next", 100}});
    std::uint32_t id = counter.value("next", 100U);
    counter["next"] = id + 1;
    write_json(file("next_id.json"), counter);
    return id;
}

void init(const fs::path& dir, const std::string& os_version, const std::optional<fs::path>& tcc_library) {
    fs::create_directories(dir / "Applications");
    fs::create_directories(dir / "System/Library/CoreServices");
    fs::create_directories(dir / ".macsim");
    write_plist(dir / "System/Library/CoreServices/SystemVersion.plist",
                {{"ProductName", "macOS"}, {"ProductVersion", os_version}});
    if (tcc_library) {
        const fs::path bundle = dir / "System/Library/PrivateFrameworks/TCC.framework";
        fs::remove_all(bundle);  // a world made again for another version keeps one layout
        if (flat_frameworks(os_version)) {
            fs::create_directories(bundle);
            fs::copy_file(*tcc_library, bundle / "TCC");
        } else {
            fs::create_directories(bundle / "Versions/A");
            fs::copy_file(*tcc_library, bundle / "Versions/A/TCC");
            fs::create_directory_symlink("A", bundle / "Versions/Current");
            fs::create_symlink("Versions/Current/TCC", bundle / "TCC");
        }
    }
}

namespace {

// The major version: the leading number; 0 for anything else (an older system).
int major_version(const std::string& os_version) {
    std::size_t digits = 0;
    while (digits < os_version.size() && digits < 4 && std::isdigit(static_cast<unsigned char>(os_version[digits])))
        ++digits;
    return digits > 0 ? std::stoi(os_version.substr(0, digits)) : 0;
}

}  // namespace

bool flat_frameworks(const std::string& os_version) { return major_version(os_version) >= 26; }

bool resamples_taps(const std::string& os_version) { return major_version(os_version) >= 15; }

// ---- OS version ---------------------------------------------------------------------

std::string os_version() {
    auto version = plist_string(resolve("/System/Library/CoreServices/SystemVersion.plist"), "ProductVersion");
    return version ? *version : kDefaultOsVersion;
}

void set_os_version(const std::string& version) {
    write_plist(resolve("/System/Library/CoreServices/SystemVersion.plist"),
                {{"ProductName", "macOS"}, {"ProductVersion", version}});
}

// ---- property lists --------------------------------------------------------------------

std::optional<std::string> plist_string(const fs::path& path, const std::string& key) {
    std::string text;
    try {
        text = read_all(path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    plist_t plist = nullptr;
    plist_from_xml(text.data(), static_cast<uint32_t>(text.size()), &plist);
    if (plist == nullptr) return std::nullopt;
    std::optional<std::string> result;
    if (plist_get_node_type(plist) == PLIST_DICT) {
        plist_t item = plist_dict_get_item(plist, key.c_str());
        if (item != nullptr && plist_get_node_type(item) == PLIST_STRING) {
            char* value = nullptr;
            plist_get_string_val(item, &value);
            if (value != nullptr) {
                result = value;
                std::free(value);
            }
        }
    }
    plist_free(plist);
    return result;
}

void write_plist(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& strings) {
    plist_t dict = plist_new_dict();
    for (const auto& [key, value] : strings) plist_dict_set_item(dict, key.c_str(), plist_new_string(value.c_str()));
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(dict, &xml, &length);
    plist_free(dict);
    if (xml == nullptr) throw failure("cannot encode a property list");
    std::string text(xml, length);
    plist_to_xml_free(xml);
    write_file(path, text);
}

// ---- installed applications -------------------------------------------------------------

const std::vector<AppKind>& app_kinds() {
    static const std::vector<AppKind> kinds = {
        {"tencent", "TencentMeeting", "com.tencent.meeting", "TencentMeeting"},
        {"wemeet", "WeMeet", "com.tencent.meeting", "wemeetapp"},
        {"zoom", "zoom.us", "us.zoom.xos", "zoom.us"},
        {"teams", "Microsoft Teams", "com.microsoft.teams2", "MSTeams"},
        {"teams-classic", "Microsoft Teams classic", "com.microsoft.teams", "Microsoft Teams"},
    };
    return kinds;
}

const AppKind* find_app_kind(std::string_view key) {
    for (const auto& kind : app_kinds())
        if (kind.key == key) return &kind;
    return nullptr;
}

fs::path bundle_path(const AppKind& kind) { return resolve("/Applications") / (kind.bundle_name + ".app"); }

fs::path bundle_executable(const AppKind& kind) { return bundle_path(kind) / "Contents/MacOS" / kind.executable; }

fs::path bundle_helper(const AppKind& kind) {
    return bundle_path(kind) / "Contents/Frameworks/Helper.app/Contents/MacOS/Helper";
}

fs::path outside_helper() { return resolve("/usr/libexec/meeting-helper"); }

void install_app(const AppKind& kind, const fs::path& app_binary) {
    const fs::path bundle = bundle_path(kind);
    write_plist(bundle / "Contents/Info.plist", {{"CFBundleIdentifier", kind.bundle_identifier},
                                                 {"CFBundleExecutable", kind.executable},
                                                 {"CFBundleName", kind.bundle_name}});
    write_plist(bundle / "Contents/Frameworks/Helper.app/Contents/Info.plist",
                {{"CFBundleIdentifier", kind.bundle_identifier + ".helper"}, {"CFBundleExecutable", "Helper"}});
    for (const fs::path& target : {bundle_executable(kind), bundle_helper(kind), outside_helper()}) {
        fs::create_directories(target.parent_path());
        // A copy, not a link: the kernel reports the path a process was started from
        // only when no link lies on it.
        fs::copy_file(app_binary, target, fs::copy_options::overwrite_existing);
        fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    }
}

std::vector<std::pair<fs::path, std::string>> installed_bundles() {
    std::vector<std::pair<fs::path, std::string>> bundles;
    std::error_code error;
    const fs::path applications = resolve("/Applications");
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(applications, error)) entries.push_back(entry.path());
    std::sort(entries.begin(), entries.end());
    for (const auto& path : entries) {
        if (path.extension() != ".app") continue;
        auto identifier = plist_string(path / "Contents/Info.plist", "CFBundleIdentifier");
        if (identifier) bundles.emplace_back(path, *identifier);
    }
    return bundles;
}

// ---- process identity ---------------------------------------------------------------------

namespace {

// The first line of a small file, or "".
std::string first_line(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The kernel's boot time as /proc/stat says it now.
std::uint64_t kernel_btime() {
    std::ifstream in("/proc/stat");
    std::string word;
    while (in >> word) {
        if (word != "btime") continue;
        std::uint64_t value = 0;
        if (in >> value) return value;
        break;
    }
    return 0;
}

}  // namespace

std::uint64_t boot_seconds() {
    // The kernel computes btime afresh on every read, from the wall clock's offset to the
    // boot clock, which moves whenever the wall clock is stepped or slewed: two processes
    // reading it at different moments can be a second apart, and the start time of one
    // process would then differ between them. The first reader of a boot records the
    // value in a file named after the boot's id, and every process of that boot takes
    // it from there, so all agree for as long as the machine runs, as on a Mac, where a
    // process's start time is a fixed record.
    static const std::uint64_t seconds = [] {
        const std::uint64_t now = kernel_btime();
        const std::string boot_id = first_line("/proc/sys/kernel/random/boot_id");
        if (now == 0 || boot_id.empty() || boot_id.find('/') != std::string::npos) return now;
        // /tmp itself, not TMPDIR: processes with another TMPDIR must find the same record.
        const fs::path record = fs::path("/tmp") / ("macsim-btime-" + boot_id);
        // A record more than a few seconds from the kernel's is not this boot's (or not
        // ours): the kernel's own value is used then.
        const auto plausible = [&](std::uint64_t value) { return value + 5 >= now && value <= now + 5; };
        const auto recorded = [&]() -> std::uint64_t {
            const std::string text = first_line(record.string());
            char* end = nullptr;
            const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
            return end != text.c_str() && plausible(value) ? static_cast<std::uint64_t>(value) : 0;
        };
        if (const std::uint64_t value = recorded()) return value;
        // Written aside, then linked into place: link() never replaces a record another
        // process made first, and a reader never sees a half-written one.
        std::string pattern = record.string() + ".XXXXXX";
        const int fd = ::mkstemp(pattern.data());
        if (fd < 0) return now;
        const std::string text = std::to_string(now) + "\n";
        const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::fchmod(fd, 0644);
        ::close(fd);
        if (written) (void)::link(pattern.c_str(), record.c_str());
        ::unlink(pattern.c_str());
        const std::uint64_t value = recorded();
        return value != 0 ? value : now;
    }();
    return seconds;
}

std::optional<std::uint64_t> process_start_time(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char text[1024];
    ssize_t got;
    do {
        got = ::read(fd, text, sizeof text - 1);
    } while (got < 0 && errno == EINTR);
    ::close(fd);
    if (got <= 0) return std::nullopt;
    text[got] = '\0';
    // "PID (COMM) STATE ...": the name ends at the last ')'; the start ticks are the
    // 20th field after it, counting the state as the first.
    const char* close = std::strrchr(text, ')');
    if (close == nullptr) return std::nullopt;
    std::istringstream fields(close + 1);
    std::string state;
    fields >> state;
    if (state.empty() || state == "Z" || state == "X" || state == "x") return std::nullopt;
    std::string skipped;
    for (int field = 2; field < 20; ++field) fields >> skipped;
    std::uint64_t ticks = 0;
    if (!(fields >> ticks)) return std::nullopt;
    return start_time_of(pid, ticks);
}

std::uint64_t start_time_of(pid_t pid, std::uint64_t start_ticks) {
    static const std::uint64_t hz = [] {
        const long value = ::sysconf(_SC_CLK_TCK);
        return value > 0 ? static_cast<std::uint64_t>(value) : std::uint64_t{100};
    }();
    // PIDs are handed out in increasing order, so a part that grows with the PID keeps a
    // child after its parent within their tick, as on a Mac (but when the PIDs between
    // them cross a multiple of kPidSpan, once in that many).
    constexpr std::uint64_t kPidSpan = 65536;
    const std::uint64_t tick_us = 1000000 / hz;
    const std::uint64_t below_tick =
        (static_cast<std::uint64_t>(static_cast<std::uint32_t>(pid)) % kPidSpan) * tick_us / kPidSpan;
    return boot_seconds() * 1000000 + (start_ticks / hz) * 1000000 + (start_ticks % hz) * tick_us + below_tick;
}

bool process_alive(pid_t pid, std::uint64_t start_time) {
    if (start_time == 0) return false;
    const auto now = process_start_time(pid);
    return now && *now == start_time;
}

// ---- running applications ----------------------------------------------------------------

std::vector<RunningApp> running_apps() {
    std::vector<RunningApp> apps;
    for (const auto& item : read_json(file("running.json"), json::array())) {
        RunningApp app;
        app.pid = item.at("pid").get<pid_t>();
        app.start_time = item.at("start_time").get<std::uint64_t>();
        app.bundle_identifier = item.value("bundle_identifier", "");
        app.executable_path = item.value("executable_path", "");
        apps.push_back(app);
    }
    return apps;
}

void add_running_app(const RunningApp& app) {
    Lock lock;
    json list = read_json(file("running.json"), json::array());
    json kept = json::array();
    for (const auto& item : list)
        if (item.at("pid").get<pid_t>() != app.pid) kept.push_back(item);
    kept.push_back({{"pid", app.pid},
                    {"start_time", app.start_time},
                    {"bundle_identifier", app.bundle_identifier},
                    {"executable_path", app.executable_path}});
    write_json(file("running.json"), kept);
}

void remove_running_app(pid_t pid) {
    Lock lock;
    json list = read_json(file("running.json"), json::array());
    json kept = json::array();
    for (const auto& item : list)
        if (item.at("pid").get<pid_t>() != pid) kept.push_back(item);
    write_json(file("running.json"), kept);
}

// ---- audio process objects -----------------------------------------------------------------

namespace {

AudioProcess audio_process_of(const json& item) {
    AudioProcess process;
    process.id = item.at("id").get<std::uint32_t>();
    process.pid = item.at("pid").get<pid_t>();
    process.start_time = item.value("start_time", std::uint64_t{0});
    const json& source = item.at("source");
    process.source.tone_hz = source.value("tone_hz", 0.0);
    process.source.wav = source.value("wav", "");
    process.source.level = source.value("level", 0.25);
    process.source.epoch_ns = source.value("epoch_ns", std::int64_t{0});
    process.output_running = item.value("output_running", !process.source.silent());
    process.stalls_taps = item.value("stalls_taps", false);
    return process;
}

bool registered_process_alive(const json& item) {
    return process_alive(item.at("pid").get<pid_t>(), item.value("start_time", std::uint64_t{0}));
}

// Rewrites the registrations without those `drop` names and, unless they are meant to
// linger, without those of processes that have ended. Holds the world lock.
template <class Predicate>
void rewrite_audio_processes(Predicate drop, const json& added = json()) {
    Lock lock;
    const bool sweep = !faults().process_objects_linger;
    json kept = json::array();
    for (const auto& item : read_json(file("audio_processes.json"), json::array()))
        if (!drop(item) && (!sweep || registered_process_alive(item))) kept.push_back(item);
    if (!added.is_null()) kept.push_back(added);
    write_json(file("audio_processes.json"), kept);
}

}  // namespace

std::vector<AudioProcess> audio_process_records() {
    std::vector<AudioProcess> list;
    for (const auto& item : read_json(file("audio_processes.json"), json::array()))
        list.push_back(audio_process_of(item));
    return list;
}

std::vector<AudioProcess> audio_processes() {
    std::vector<AudioProcess> list;
    for (const auto& item : read_json(file("audio_processes.json"), json::array()))
        if (registered_process_alive(item)) list.push_back(audio_process_of(item));
    return list;
}

std::uint32_t register_audio_process(pid_t pid, const AudioSource& source, const AudioClient& client) {
    const std::uint32_t id = allocate_id();
    const std::uint64_t start = process_start_time(pid).value_or(0);
    rewrite_audio_processes(
        [](const json&) { return false; },
        {{"id", id},
         {"pid", pid},
         {"start_time", start},
         {"source",
          {{"tone_hz", source.tone_hz}, {"wav", source.wav}, {"level", source.level}, {"epoch_ns", source.epoch_ns}}},
         {"output_running", client.output_running.value_or(!source.silent())},
         {"stalls_taps", client.stalls_taps}});
    return id;
}

bool set_output_running(pid_t pid, bool running) {
    Lock lock;
    json list = read_json(file("audio_processes.json"), json::array());
    bool found = false;
    for (auto& item : list) {
        if (item.at("pid").get<pid_t>() != pid || !registered_process_alive(item)) continue;
        item["output_running"] = running;
        found = true;
    }
    if (found) write_json(file("audio_processes.json"), list);
    return found;
}

void unregister_audio_process(std::uint32_t id) {
    rewrite_audio_processes([id](const json& item) { return item.at("id").get<std::uint32_t>() == id; });
}

void unregister_audio_processes_of(pid_t pid) {
    rewrite_audio_processes([pid](const json& item) { return item.at("pid").get<pid_t>() == pid; });
}

// ---- devices ---------------------------------------------------------------------------------

DeviceTable devices() {
    const json value = read_json(file("devices.json"));
    DeviceTable table;
    for (const auto& item : value.value("devices", json::array())) {
        Device device;
        device.id = item.at("id").get<std::uint32_t>();
        device.name = item.value("name", "");
        device.uid = item.value("uid", "");
        device.input_streams = item.value("input_streams", std::vector<std::uint32_t>{});
        device.output_streams = item.value("output_streams", std::vector<std::uint32_t>{});
        device.alive = item.value("alive", true);
        device.name_fault = item.value("name_fault", "");
        device.uid_fault = item.value("uid_fault", "");
        table.devices.push_back(device);
    }
    if (value.contains("default_input") && !value["default_input"].is_null())
        table.default_input = value["default_input"].get<std::uint32_t>();
    if (value.contains("default_output") && !value["default_output"].is_null())
        table.default_output = value["default_output"].get<std::uint32_t>();
    return table;
}

void save_devices(const DeviceTable& table) {
    json list = json::array();
    for (const auto& device : table.devices)
        list.push_back({{"id", device.id},
                        {"name", device.name},
                        {"uid", device.uid},
                        {"input_streams", device.input_streams},
                        {"output_streams", device.output_streams},
                        {"alive", device.alive},
                        {"name_fault", device.name_fault},
                        {"uid_fault", device.uid_fault}});
    json value = {{"devices", list}, {"default_input", nullptr}, {"default_output", nullptr}};
    if (table.default_input) value["default_input"] = *table.default_input;
    if (table.default_output) value["default_output"] = *table.default_output;
    write_json(file("devices.json"), value);
}

std::uint32_t add_device(Device device) {
    device.id = allocate_id();
    Lock lock;
    DeviceTable table = devices();
    table.devices.push_back(device);
    save_devices(table);
    return device.id;
}

std::uint32_t add_device(const std::string& name, const std::string& uid, std::vector<std::uint32_t> input_streams,
                         std::vector<std::uint32_t> output_streams) {
    Device device;
    device.name = name;
    device.uid = uid;
    device.input_streams = std::move(input_streams);
    device.output_streams = std::move(output_streams);
    return add_device(std::move(device));
}

// ---- faults --------------------------------------------------------------------------------

Faults faults() {
    // The typed settings are kept beside the file's stamp, so that an unchanged file
    // costs a stat and a copy, not a parse.
    struct Cached {
        std::string path;
        std::optional<Stamp> stamp;
        Faults value;
    };
    static std::mutex mutex;
    static std::optional<Cached> cached;
    const fs::path path = file("faults.json");
    const std::optional<Stamp> stamp = stamp_of(path);
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (cached && cached->path == path.string() && cached->stamp == stamp) return cached->value;
    }
    Faults value = parse_faults(read_json(path));
    std::lock_guard<std::mutex> guard(mutex);
    cached = Cached{path.string(), stamp, value};
    return value;
}

void set_fault(std::string_view key, const json& value) {
    const json stored = check_fault(key, value);
    Lock lock;
    json all = read_json(file("faults.json"));
    if (!all.is_object()) all = json::object();
    if (stored.is_null())
        all.erase(std::string(key));
    else
        all[std::string(key)] = stored;
    write_json(file("faults.json"), all);
}

void clear_fault(std::string_view key) {
    if (!key.empty() && find_fault_key(key) == nullptr) throw FaultError("unknown fault key " + std::string(key));
    Lock lock;
    json all = read_json(file("faults.json"));
    if (key.empty() || !all.is_object())
        all = json::object();
    else
        all.erase(std::string(key));
    write_json(file("faults.json"), all);
}

// ---- process taps -----------------------------------------------------------------------------

TapFormat tap_format() {
    const json value = read_json(file("tap_format.json"));
    TapFormat format;
    format.sample_rate = value.value("sample_rate", format.sample_rate);
    format.bytes_per_frame = value.value("bytes_per_frame", format.bytes_per_frame);
    format.channels = value.value("channels", format.channels);
    format.is_float = value.value("float", format.is_float);
    format.big_endian = value.value("big_endian", format.big_endian);
    format.bits = value.value("bits", format.bits);
    format.format_id = value.value("format_id", format.format_id);
    return format;
}

void set_tap_format(const TapFormat& format) {
    if (format.channels != 1) throw std::invalid_argument("a mono mixdown tap has one channel");
    write_json(file("tap_format.json"), {{"sample_rate", format.sample_rate},
                                         {"bytes_per_frame", format.bytes_per_frame},
                                         {"channels", format.channels},
                                         {"float", format.is_float},
                                         {"big_endian", format.big_endian},
                                         {"bits", format.bits},
                                         {"format_id", format.format_id}});
}

AggregateSettings aggregate_settings() {
    const json value = read_json(file("aggregate.json"));
    AggregateSettings settings;
    const auto rate = value.find("device_rate");
    if (rate != value.end() && rate->is_number()) settings.device_rate = rate->get<double>();
    settings.tap_autostart = value.value("tap_autostart", settings.tap_autostart);
    return settings;
}

double device_rate() { return aggregate_settings().device_rate.value_or(tap_format().sample_rate); }

namespace {

void save_aggregate_settings(const AggregateSettings& settings) {
    write_json(file("aggregate.json"),
               {{"device_rate", settings.device_rate ? json(*settings.device_rate) : json(nullptr)},
                {"tap_autostart", settings.tap_autostart}});
}

}  // namespace

void set_device_rate(std::optional<double> rate) {
    if (rate && !(*rate >= kLowestDeviceRate && *rate <= kHighestDeviceRate))
        throw std::invalid_argument("a device rate is 1000 to 1000000 Hz");
    Lock lock;
    AggregateSettings settings = aggregate_settings();
    settings.device_rate = rate;
    save_aggregate_settings(settings);
}

void set_tap_autostart(bool on) {
    Lock lock;
    AggregateSettings settings = aggregate_settings();
    settings.tap_autostart = on;
    save_aggregate_settings(settings);
}

// ---- privacy ----------------------------------------------------------------------------------

Privacy privacy() {
    const json value = read_json(file("privacy.json"));
    Privacy result;
    result.status = value.value("status", result.status);
    result.answer = value.value("answer", result.answer);
    result.requests = value.value("requests", 0);
    result.prompt_delay_ms = value.value("prompt_delay_ms", result.prompt_delay_ms);
    return result;
}

void save_privacy(const Privacy& value) {
    write_json(file("privacy.json"), {{"status", value.status},
                                      {"answer", value.answer},
                                      {"requests", value.requests},
                                      {"prompt_delay_ms", value.prompt_delay_ms}});
}

// ---- live objects -------------------------------------------------------------------------------

namespace {

LiveObject live_object_of(const json& item) {
    return {item.at("kind").get<std::string>(), item.at("id").get<std::uint32_t>(), item.at("owner").get<pid_t>(),
            item.value("detail", json::object()), item.value("owner_start", std::uint64_t{0})};
}

bool owner_alive(const json& item) {
    return process_alive(item.at("owner").get<pid_t>(), item.value("owner_start", std::uint64_t{0}));
}

// Rewrites the live objects without those `drop` names, moving those of owners that
// have ended to the objects left at exit. Holds the world lock.
template <class Predicate>
void rewrite_live(Predicate drop, const json& added = json()) {
    Lock lock;
    json kept = json::array();
    json left = read_json(file("left_at_exit.json"), json::array());
    const std::size_t left_before = left.size();
    for (const auto& item : read_json(file("live.json"), json::array())) {
        if (drop(item)) continue;
        if (owner_alive(item))
            kept.push_back(item);
        else
            left.push_back(item);
    }
    if (!added.is_null()) kept.push_back(added);
    if (left.size() != left_before) write_json(file("left_at_exit.json"), left);
    write_json(file("live.json"), kept);
}

}  // namespace

void add_live(const LiveObject& object) {
    const std::uint64_t start =
        object.owner_start != 0 ? object.owner_start : process_start_time(object.owner).value_or(0);
    rewrite_live([](const json&) { return false; }, {{"kind", object.kind},
                                                     {"id", object.id},
                                                     {"owner", object.owner},
                                                     {"owner_start", start},
                                                     {"detail", object.detail}});
}

void remove_live(const std::string& kind, std::uint32_t id) {
    rewrite_live([&](const json& item) { return item.at("kind") == kind && item.at("id").get<std::uint32_t>() == id; });
}

std::vector<LiveObject> live_objects() {
    std::vector<LiveObject> list;
    for (const auto& item : read_json(file("live.json"), json::array()))
        if (owner_alive(item)) list.push_back(live_object_of(item));
    return list;
}

std::vector<LiveObject> left_at_exit() {
    // Under the lock: a sweep between the two reads would otherwise hide an object.
    Lock lock;
    std::vector<LiveObject> list;
    for (const auto& item : read_json(file("left_at_exit.json"), json::array())) list.push_back(live_object_of(item));
    for (const auto& item : read_json(file("live.json"), json::array()))
        if (!owner_alive(item)) list.push_back(live_object_of(item));
    return list;
}

// ---- played audio ---------------------------------------------------------------------------------

fs::path played_file(const std::string& uid) { return state_dir() / "played" / (hex(uid) + ".s16"); }

void append_played(const std::string& uid, const std::int16_t* samples, std::size_t count) {
    const fs::path path = played_file(uid);
    fs::create_directories(path.parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) throw failure("cannot open " + path.string());
    const char* bytes = reinterpret_cast<const char*>(samples);
    std::size_t left = count * sizeof(std::int16_t);
    while (left > 0) {
        const ssize_t written = ::write(fd, bytes, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            ::close(fd);
            throw failure("cannot write " + path.string());
        }
        bytes += written;
        left -= static_cast<std::size_t>(written);
    }
    ::close(fd);
}

std::vector<std::int16_t> played(const std::string& uid) {
    std::string bytes;
    try {
        bytes = read_all(played_file(uid));
    } catch (const std::exception&) {
        return {};
    }
    std::vector<std::int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

}  // namespace world
