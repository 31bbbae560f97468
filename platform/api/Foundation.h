// The Objective-C face of the platform: the Foundation classes the tool uses, as small
// C++ types in namespace mac.
//
// Each object type is a reference to one platform object, as an Objective-C object
// pointer is: a copy refers to the same object, and a default-made or failed one is nil
// (it tests false, and only the test and assignment may be used on it). Its state is the
// backend's `Impl`: the stand-in defines its own, a macOS backend holds the real object
// and retains it for as long as a reference exists. Nothing here is Objective-C, so the
// tool builds as plain C++ against either backend.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace mac {

// @autoreleasepool as a scope: objects the platform autoreleases on this thread while
// the scope is open are released when it ends (objc_autoreleasePoolPush/Pop on a Mac).
class AutoreleasePool {
public:
    AutoreleasePool();
    ~AutoreleasePool();
    AutoreleasePool(const AutoreleasePool&) = delete;
    AutoreleasePool& operator=(const AutoreleasePool&) = delete;

private:
    void* context_;  // the backend's token for this pool
};

// NSOperatingSystemVersion.
struct OperatingSystemVersion {
    long majorVersion;
    long minorVersion;
    long patchVersion;
};

// NSProcessInfo, for the running system's version.
class ProcessInfo {
public:
    static ProcessInfo processInfo();
    OperatingSystemVersion operatingSystemVersion() const;
    bool isOperatingSystemAtLeastVersion(OperatingSystemVersion version) const;
};

// NSUUID.
class UUID {
public:
    struct Impl;
    UUID() = default;
    explicit UUID(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
    // [NSUUID UUID]: a new random UUID.
    static UUID create();

    // Upper-case hexadecimal in the 8-4-4-4-12 form.
    std::string UUIDString() const;
    bool isEqual(const UUID& other) const;

    explicit operator bool() const { return impl_ != nullptr; }
    const std::shared_ptr<const Impl>& impl() const { return impl_; }

private:
    std::shared_ptr<const Impl> impl_;
};

// NSURL of a file.
class URL {
public:
    struct Impl;
    URL() = default;
    explicit URL(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
    static URL fileURLWithPath(const std::string& path);

    // The file-system path, as the URL holds it.
    std::string path() const;
    // The text after the last "/" (trailing slashes ignored).
    std::string lastPathComponent() const;

    explicit operator bool() const { return impl_ != nullptr; }
    const std::shared_ptr<const Impl>& impl() const { return impl_; }

private:
    std::shared_ptr<const Impl> impl_;
};

// NSMutableDictionary of string keys, as far as the descriptions Core Audio takes need:
// values are text, booleans, integers or arrays of dictionaries. On a Mac the backend
// turns it into the NSDictionary (toll-free a CFDictionary) the call takes.
class Dictionary {
public:
    struct Impl;
    using Array = std::vector<Dictionary>;
    using Value = std::variant<std::string, bool, std::int64_t, Array>;

    Dictionary() = default;
    explicit Dictionary(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    // A new dictionary with `entries`, set in their order.
    static Dictionary dictionary(std::initializer_list<std::pair<std::string, Value>> entries = {});

    void setObject(const std::string& key, Value value) const;
    // The value stored under `key`, or none.
    std::optional<Value> objectForKey(const std::string& key) const;
    std::size_t count() const;

    explicit operator bool() const { return impl_ != nullptr; }
    const std::shared_ptr<Impl>& impl() const { return impl_; }

private:
    std::shared_ptr<Impl> impl_;
};

// What an NSError carries that the tool looks at.
struct Error {
    std::string domain;
    long code = 0;
};

}  // namespace mac
