// Stand-in internals: the state behind the seam's Objective-C face (platform/api's
// mac:: types), for the stand-in's own code and its tests. The tool never sees these.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/api/AVFAudio.h"
#include "platform/api/AppKit.h"
#include "platform/api/CATapDescription.h"
#include "platform/api/Foundation.h"

namespace mac {

struct UUID::Impl {
    std::array<std::uint8_t, 16> bytes{};
};

struct URL::Impl {
    std::string path;
};

struct Dictionary::Impl {
    // In the order the keys were first set.
    std::vector<std::pair<std::string, Dictionary::Value>> entries;
};

struct TapDescription::Impl {
    std::vector<AudioObjectID> processes;
    bool mono = false;
    bool is_private = false;
    bool exclusive = false;  // true: `processes` are the ones left out
    long mute = CATapUnmuted;
    std::string name;
    UUID uuid;
};

struct RunningApplication::Impl {
    pid_t pid = 0;
    std::optional<std::string> bundle_identifier;
    URL executable_url;
};

struct AudioFormat::Impl {
    AudioStreamBasicDescription description{};
};

struct PCMBuffer::Impl {
    AudioFormat format;
    AVAudioFrameCount capacity = 0;
    AVAudioFrameCount length = 0;
    std::unique_ptr<std::uint8_t[]> storage;
    AudioBufferList list{};
};

struct AudioConverter::Impl {
    virtual ~Impl() = default;
    virtual AVAudioConverterOutputStatus convert(const PCMBuffer& output, std::optional<Error>* error,
                                                 const AVAudioConverterInputBlock& input) = 0;
    virtual void set_downmix(bool downmix) = 0;
    // AVAudioConverter's `reset`: a new stream may begin.
    virtual void reset() = 0;
};

}  // namespace mac

namespace sim {

// The NSOSStatusErrorDomain of the errors the stand-in hands back.
inline constexpr const char* kOSStatusErrorDomain = "NSOSStatusErrorDomain";

// Keeps `object` alive until the innermost autorelease pool of this thread ends. Without
// a pool the object leaks, as it would on a Mac.
void autorelease(std::shared_ptr<const void> object);
// Autorelease pools open on the calling thread.
int autorelease_pool_depth();

// A UUID with these bytes.
mac::UUID uuid_with_bytes(const std::array<std::uint8_t, 16>& bytes);

// +[NSURL fileURLWithPath:] as its `path` reads back: a relative path is made absolute
// against the working directory, and trailing slashes are dropped ("/" stays "/").
// Nothing else changes: no "." or ".." is resolved, no link followed, no Unicode
// normalised.
mac::URL file_url(const std::string& path);

// The value a description holds under `key`, or none (what the platform reads of it).
std::optional<mac::Dictionary::Value> object_for_key(const mac::Dictionary& dictionary, const std::string& key);

}  // namespace sim
