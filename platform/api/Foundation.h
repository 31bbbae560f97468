// The Foundation classes the tool calls, as small C++ classes named after them.
//
// Where Objective-C returns nil, these return an empty std::optional or a null pointer.
// Arrays of NSNumber that hold audio object IDs are std::vector<AudioObjectID>.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/api/MacTypes.h"

// A scope that plays the part of @autoreleasepool: objects handed to autorelease() stay
// alive until the innermost enclosing pool of the calling thread ends.
class NSAutoreleasePool {
public:
    NSAutoreleasePool();
    ~NSAutoreleasePool();
    NSAutoreleasePool(const NSAutoreleasePool&) = delete;
    NSAutoreleasePool& operator=(const NSAutoreleasePool&) = delete;

    // Keeps `object` alive until the innermost pool of this thread drains. Without a
    // pool the object leaks, as it would on a Mac.
    static void autorelease(std::shared_ptr<const void> object);
    // Pools open on the calling thread.
    static int depth();

private:
    std::vector<std::shared_ptr<const void>> objects_;
    NSAutoreleasePool* outer_;
};

struct NSOperatingSystemVersion {
    long majorVersion;
    long minorVersion;
    long patchVersion;
};

class NSProcessInfo {
public:
    static NSProcessInfo& processInfo();
    NSOperatingSystemVersion operatingSystemVersion() const;
    bool isOperatingSystemAtLeastVersion(NSOperatingSystemVersion version) const;
};

class NSUUID {
public:
    // A new random (version 4) UUID.
    NSUUID();
    explicit NSUUID(const std::array<std::uint8_t, 16>& bytes);
    // Upper-case hexadecimal in the 8-4-4-4-12 form.
    std::string UUIDString() const;
    bool operator==(const NSUUID& other) const { return bytes_ == other.bytes_; }

private:
    std::array<std::uint8_t, 16> bytes_{};
};

class NSURL {
public:
    static NSURL fileURLWithPath(std::string path) { return NSURL(std::move(path)); }
    // The file-system path, without any normalisation.
    const std::string& path() const { return path_; }
    // The text after the last "/" (trailing slashes ignored).
    std::string lastPathComponent() const;

private:
    explicit NSURL(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

// An ordered dictionary of string keys, enough for the descriptions Core Audio takes.
// Values are text, booleans, numbers or arrays of dictionaries.
class NSDictionary {
public:
    using Array = std::vector<NSDictionary>;
    using Value = std::variant<std::string, bool, std::int64_t, Array>;

    NSDictionary() = default;
    NSDictionary(std::initializer_list<std::pair<const std::string, Value>> entries)
        : entries_(entries.begin(), entries.end()) {}

    void setObject(const std::string& key, Value value);
    const Value* objectForKey(const std::string& key) const;
    const std::vector<std::pair<std::string, Value>>& entries() const { return entries_; }
    std::size_t count() const { return entries_.size(); }

private:
    std::vector<std::pair<std::string, Value>> entries_;
};

class NSError {
public:
    NSError(std::string domain, long code) : domain_(std::move(domain)), code_(code) {}
    const std::string& domain() const { return domain_; }
    long code() const { return code_; }

private:
    std::string domain_;
    long code_;
};

extern const char* const NSOSStatusErrorDomain;
