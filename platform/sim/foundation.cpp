// Foundation: autorelease pools, process information, UUIDs, URLs and dictionaries.
#include "platform/api/Foundation.h"

#include <algorithm>
#include <mutex>
#include <random>
#include <string_view>

#include "platform/sim/world/world.h"

const char* const NSOSStatusErrorDomain = "NSOSStatusErrorDomain";

namespace {

// The innermost pool of each thread, and how many are open. Written and read only by
// the thread that owns them.
thread_local NSAutoreleasePool* innermost_pool = nullptr;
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
bool parse_version(std::string_view text, NSOperatingSystemVersion* out) {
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

// ---- NSAutoreleasePool ------------------------------------------------------------------

NSAutoreleasePool::NSAutoreleasePool() : outer_(innermost_pool) {
    innermost_pool = this;
    ++open_pools;
}

NSAutoreleasePool::~NSAutoreleasePool() {
    innermost_pool = outer_;
    --open_pools;
    // Release in reverse order of autorelease, as a draining pool does.
    while (!objects_.empty()) objects_.pop_back();
}

void NSAutoreleasePool::autorelease(std::shared_ptr<const void> object) {
    if (innermost_pool == nullptr) {
        leak(std::move(object));
        return;
    }
    innermost_pool->objects_.push_back(std::move(object));
}

int NSAutoreleasePool::depth() { return open_pools; }

// ---- NSProcessInfo ----------------------------------------------------------------------

NSProcessInfo& NSProcessInfo::processInfo() {
    static NSProcessInfo info;
    return info;
}

NSOperatingSystemVersion NSProcessInfo::operatingSystemVersion() const {
    NSOperatingSystemVersion version{};
    if (parse_version(world::os_version(), &version)) return version;
    parse_version(world::kDefaultOsVersion, &version);
    return version;
}

bool NSProcessInfo::isOperatingSystemAtLeastVersion(NSOperatingSystemVersion version) const {
    const NSOperatingSystemVersion running = operatingSystemVersion();
    if (running.majorVersion != version.majorVersion) return running.majorVersion > version.majorVersion;
    if (running.minorVersion != version.minorVersion) return running.minorVersion > version.minorVersion;
    return running.patchVersion >= version.patchVersion;
}

// ---- NSUUID -----------------------------------------------------------------------------

NSUUID::NSUUID() {
    std::random_device source;
    for (std::size_t i = 0; i < bytes_.size(); i += 4) {
        const std::uint32_t word = source();
        for (std::size_t j = 0; j < 4; ++j) bytes_[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
    }
    bytes_[6] = static_cast<std::uint8_t>((bytes_[6] & 0x0F) | 0x40);  // version 4
    bytes_[8] = static_cast<std::uint8_t>((bytes_[8] & 0x3F) | 0x80);  // RFC 4122 variant
}

NSUUID::NSUUID(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

std::string NSUUID::UUIDString() const {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += digits[bytes_[i] >> 4];
        text += digits[bytes_[i] & 15];
    }
    return text;
}

// ---- NSURL ------------------------------------------------------------------------------

std::string NSURL::lastPathComponent() const {
    const std::size_t last = path_.find_last_not_of('/');
    if (last == std::string::npos) return path_.empty() ? std::string() : std::string("/");
    const std::size_t slash = path_.rfind('/', last);
    const std::size_t begin = slash == std::string::npos ? 0 : slash + 1;
    return path_.substr(begin, last + 1 - begin);
}

// ---- NSDictionary -----------------------------------------------------------------------

void NSDictionary::setObject(const std::string& key, Value value) {
    for (auto& entry : entries_) {
        if (entry.first == key) {
            entry.second = std::move(value);
            return;
        }
    }
    entries_.emplace_back(key, std::move(value));
}

const NSDictionary::Value* NSDictionary::objectForKey(const std::string& key) const {
    for (const auto& entry : entries_)
        if (entry.first == key) return &entry.second;
    return nullptr;
}
