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

#include <initializer_list>
#include <memory>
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

    explicit operator bool() const { return impl_ != nullptr; }
    const std::shared_ptr<const Impl>& impl() const { return impl_; }

private:
    std::shared_ptr<const Impl> impl_;
};

// NSURL of a file, as the platform hands one out (the tool never makes one). The path
// is NSURL's `path` in UTF-8, not its `fileSystemRepresentation`: absolute, and without
// a trailing slash except for "/" itself, but otherwise the bytes the URL was made of,
// with no Unicode normalisation, so that it can be compared byte for byte with the
// path the kernel reports.
class URL {
public:
    struct Impl;
    URL() = default;
    explicit URL(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

    // The file-system path; empty when the URL has none.
    std::string path() const;
    // The text after the last "/" (trailing slashes ignored); "/" for the root.
    std::string lastPathComponent() const;

    explicit operator bool() const { return impl_ != nullptr; }
    const std::shared_ptr<const Impl>& impl() const { return impl_; }

private:
    std::shared_ptr<const Impl> impl_;
};

// NSMutableDictionary of string keys, as far as the descriptions Core Audio takes need:
// values are text, booleans or arrays of dictionaries. On a Mac the backend turns it
// into the NSDictionary (toll-free a CFDictionary) the call takes. The tool only builds
// descriptions; what is in one is the platform's business.
class Dictionary {
public:
    struct Impl;
    using Array = std::vector<Dictionary>;
    using Value = std::variant<std::string, bool, Array>;

    Dictionary() = default;
    explicit Dictionary(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    // A new dictionary with `entries`, set in their order; nil when setObject refuses
    // any of them.
    static Dictionary dictionary(std::initializer_list<std::pair<std::string, Value>> entries = {});

    // Sets `value` under `key`, replacing what the key held. False, and the dictionary
    // unchanged, when the key or a text value is not UTF-8 (an NSString of it would be
    // nil, which a dictionary cannot hold) or an array holds a nil dictionary.
    [[nodiscard]] bool setObject(const std::string& key, Value value) const;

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
