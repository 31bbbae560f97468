// Foundation: autorelease pools, process information, UUIDs, URLs and dictionaries.
#include "platform/api/Foundation.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <random>
#include <string_view>

#include "platform/sim/cf.h"
#include "platform/sim/objc.h"
#include "platform/sim/world/world.h"

namespace {

// The innermost pool of each thread, and how many are open. Written and read only by
// the thread that owns them.
struct Pool {
    std::vector<std::shared_ptr<const void>> objects;
    Pool* outer = nullptr;
};
thread_local Pool* innermost_pool = nullptr;
thread_local int open_pools = 0;

// Objects autoreleased with no pool open: kept for the life of the process, as a Mac
// would leak them, but still reachable so that leak checkers stay quiet.
void leak(std::shared_ptr<const void> object) {
    static std::mutex mutex;
    static auto* leaked = new std::vector<std::shared_ptr<const void>>();
    std::lock_guard<std::mutex> guard(mutex);
    leaked->push_back(std::move(object));
}

// "14", "14.2" or "14.2.1": up to three decimal numbers joined by single dots.
bool parse_version(std::string_view text, mac::OperatingSystemVersion* out) {
    long parts[3] = {0, 0, 0};
    int count = 0;
    std::size_t at = 0;
    for (;;) {
        if (count == 3) return false;
        const std::size_t end = std::min(text.find('.', at), text.size());
        const std::string_view part = text.substr(at, end - at);
        if (part.empty() || part.size() > 9) return false;
        long value = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
        }
        parts[count++] = value;
        if (end == text.size()) break;
        at = end + 1;
    }
    *out = {parts[0], parts[1], parts[2]};
    return true;
}

}  // namespace

// ---- autorelease pools ------------------------------------------------------------------

namespace mac {

AutoreleasePool::AutoreleasePool() : context_(new Pool{{}, innermost_pool}) {
    innermost_pool = static_cast<Pool*>(context_);
    ++open_pools;
}

AutoreleasePool::~AutoreleasePool() {
    auto* pool = static_cast<Pool*>(context_);
    innermost_pool = pool->outer;
    --open_pools;
    // Release in reverse order of autorelease, as a draining pool does.
    while (!pool->objects.empty()) pool->objects.pop_back();
    delete pool;
}

}  // namespace mac

namespace sim {

void autorelease(std::shared_ptr<const void> object) {
    if (innermost_pool == nullptr) {
        leak(std::move(object));
        return;
    }
    innermost_pool->objects.push_back(std::move(object));
}

int autorelease_pool_depth() { return open_pools; }

mac::UUID uuid_with_bytes(const std::array<std::uint8_t, 16>& bytes) {
    auto impl = std::make_shared<mac::UUID::Impl>();
    impl->bytes = bytes;
    return mac::UUID(std::move(impl));
}

}  // namespace sim

namespace mac {

// ---- process information ---------------------------------------------------------------

ProcessInfo ProcessInfo::processInfo() { return {}; }

OperatingSystemVersion ProcessInfo::operatingSystemVersion() const {
    OperatingSystemVersion version{};
    if (parse_version(world::os_version(), &version)) return version;
    parse_version(world::kDefaultOsVersion, &version);
    return version;
}

bool ProcessInfo::isOperatingSystemAtLeastVersion(OperatingSystemVersion version) const {
    const OperatingSystemVersion running = operatingSystemVersion();
    if (running.majorVersion != version.majorVersion) return running.majorVersion > version.majorVersion;
    if (running.minorVersion != version.minorVersion) return running.minorVersion > version.minorVersion;
    return running.patchVersion >= version.patchVersion;
}

// ---- UUIDs ------------------------------------------------------------------------------

UUID UUID::create() {
    std::array<std::uint8_t, 16> bytes{};
    std::random_device source;
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        const std::uint32_t word = source();
        for (std::size_t j = 0; j < 4; ++j) bytes[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
    }
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return sim::uuid_with_bytes(bytes);
}

std::string UUID::UUIDString() const {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < impl_->bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += digits[impl_->bytes[i] >> 4];
        text += digits[impl_->bytes[i] & 15];
    }
    return text;
}

// ---- URLs -------------------------------------------------------------------------------

std::string URL::path() const { return impl_->path; }

std::string URL::lastPathComponent() const {
    const std::string& path = impl_->path;
    const std::size_t last = path.find_last_not_of('/');
    if (last == std::string::npos) return path.empty() ? std::string() : std::string("/");
    const std::size_t slash = path.rfind('/', last);
    const std::size_t begin = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(begin, last + 1 - begin);
}

// ---- dictionaries -----------------------------------------------------------------------

Dictionary Dictionary::dictionary(std::initializer_list<std::pair<std::string, Value>> entries) {
    Dictionary made(std::make_shared<Impl>());
    for (const auto& [key, value] : entries)
        if (!made.setObject(key, value)) return {};
    return made;
}

bool Dictionary::setObject(const std::string& key, Value value) const {
    // What a Mac could not hold: an NSString of text that is not UTF-8 is nil, and
    // neither a dictionary nor an array takes nil.
    if (!sim::is_utf8(key)) return false;
    if (const std::string* text = std::get_if<std::string>(&value); text != nullptr && !sim::is_utf8(*text))
        return false;
    if (const Array* array = std::get_if<Array>(&value))
        for (const Dictionary& element : *array)
            if (!element) return false;
    for (auto& entry : impl_->entries) {
        if (entry.first == key) {
            entry.second = std::move(value);
            return true;
        }
    }
    impl_->entries.emplace_back(key, std::move(value));
    return true;
}

}  // namespace mac

namespace sim {

mac::URL file_url(const std::string& path) {
    std::string absolute = path;
    if (absolute.empty() || absolute.front() != '/') {
        std::error_code error;
        std::string base = std::filesystem::current_path(error).string();
        if (base.empty() || base.back() != '/') base += '/';
        absolute = base + absolute;
    }
    while (absolute.size() > 1 && absolute.back() == '/') absolute.pop_back();
    auto impl = std::make_shared<mac::URL::Impl>();
    impl->path = std::move(absolute);
    return mac::URL(std::move(impl));
}

std::optional<mac::Dictionary::Value> object_for_key(const mac::Dictionary& dictionary, const std::string& key) {
    for (const auto& entry : dictionary.impl()->entries)
        if (entry.first == key) return entry.second;
    return std::nullopt;
}

}  // namespace sim
