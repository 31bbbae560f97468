// Foundation: autorelease pools, process information, UUIDs, URLs and dictionaries.
#include "platform/mac/objc.h"

#include <memory>
#include <utility>

// The two functions @autoreleasepool compiles to. No public header declares them; the
// runtime exports them, and Chromium's scoped pool declares them the same way.
extern "C" void* objc_autoreleasePoolPush(void);
extern "C" void objc_autoreleasePoolPop(void* pool);

using mac_backend::ns_string;
using mac_backend::utf8;

namespace mac {

// ---- autorelease pools ------------------------------------------------------------------

AutoreleasePool::AutoreleasePool() : context_(objc_autoreleasePoolPush()) {}

AutoreleasePool::~AutoreleasePool() { objc_autoreleasePoolPop(context_); }

// ---- process information ---------------------------------------------------------------

ProcessInfo ProcessInfo::processInfo() { return {}; }

OperatingSystemVersion ProcessInfo::operatingSystemVersion() const {
    const NSOperatingSystemVersion version = NSProcessInfo.processInfo.operatingSystemVersion;
    return {version.majorVersion, version.minorVersion, version.patchVersion};
}

bool ProcessInfo::isOperatingSystemAtLeastVersion(OperatingSystemVersion version) const {
    const NSOperatingSystemVersion asked = {version.majorVersion, version.minorVersion, version.patchVersion};
    return [NSProcessInfo.processInfo isOperatingSystemAtLeastVersion:asked];
}

// ---- UUIDs ------------------------------------------------------------------------------

UUID UUID::create() {
    @autoreleasepool {
        NSUUID* made = [NSUUID UUID];
        if (made == nil) return {};
        return UUID(std::make_shared<const Impl>(Impl{made}));
    }
}

std::string UUID::UUIDString() const {
    @autoreleasepool {
        return utf8(impl_->object.UUIDString);
    }
}

// ---- URLs -------------------------------------------------------------------------------

// NSURL's `path` rather than its `fileSystemRepresentation`: the path is compared byte for
// byte with what the kernel reports, and `path` hands back the URL's own text as UTF-8,
// absolute and without a trailing slash, where the file-system form is the framework's
// rendering of it for the file system's calls.
std::string URL::path() const {
    @autoreleasepool {
        return utf8(impl_->object.path);
    }
}

std::string URL::lastPathComponent() const {
    @autoreleasepool {
        return utf8(impl_->object.lastPathComponent);
    }
}

// ---- dictionaries -----------------------------------------------------------------------

Dictionary Dictionary::dictionary(std::initializer_list<std::pair<std::string, Value>> entries) {
    @autoreleasepool {
        NSMutableDictionary<NSString*, id>* object = [NSMutableDictionary dictionaryWithCapacity:entries.size()];
        if (object == nil) return {};
        Dictionary made(std::make_shared<Impl>(Impl{object}));
        for (const auto& [key, value] : entries)
            if (!made.setObject(key, value)) return {};
        return made;
    }
}

bool Dictionary::setObject(const std::string& key, Value value) const {
    @autoreleasepool {
        // Text that is not UTF-8 gives a nil NSString, which no dictionary or array holds:
        // refused here rather than raised by the framework.
        NSString* name = ns_string(key);
        if (name == nil) return false;
        id object = nil;
        if (const std::string* text = std::get_if<std::string>(&value)) {
            object = ns_string(*text);
        } else if (const bool* flag = std::get_if<bool>(&value)) {
            object = *flag ? @YES : @NO;  // toll-free the CFBoolean Core Audio reads
        } else {
            const Array& elements = std::get<Array>(value);
            NSMutableArray* array = [NSMutableArray arrayWithCapacity:elements.size()];
            for (const Dictionary& element : elements) {
                if (!element) return false;
                [array addObject:element.impl()->object];
            }
            object = array;
        }
        if (object == nil) return false;
        [impl_->object setObject:object forKey:name];
        return true;
    }
}

}  // namespace mac
