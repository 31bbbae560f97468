// Property access on the stand-in's audio objects, answered from a world of the test's own.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/api/CoreAudio.h"
#include "platform/sim/cf.h"
#include "platform/sim/objects.h"
#include "tests/support/temp_world.h"

namespace {

using test_support::TempWorld;

AudioObjectPropertyAddress address(AudioObjectPropertySelector selector,
                                   AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
    return {selector, scope, kAudioObjectPropertyElementMain};
}

struct Read {
    OSStatus status;
    UInt32 size;  // as the call left it
    std::vector<unsigned char> bytes;
};

// Reads into a zero-filled buffer of `capacity` bytes.
Read read(AudioObjectID id, const AudioObjectPropertyAddress& where, UInt32 capacity) {
    Read out{0, capacity, std::vector<unsigned char>(capacity + 8, 0)};
    out.status = AudioObjectGetPropertyData(id, &where, 0, nullptr, &out.size, out.bytes.data());
    return out;
}

OSStatus size_of(AudioObjectID id, const AudioObjectPropertyAddress& where, UInt32* size) {
    *size = 0xDEAD;
    return AudioObjectGetPropertyDataSize(id, &where, 0, nullptr, size);
}

std::vector<UInt32> ids(const Read& r, std::size_t count) {
    std::vector<UInt32> out(count);
    std::memcpy(out.data(), r.bytes.data(), count * 4);
    return out;
}

// Takes the CFString a read handed out, as UTF-8; "<null>" or "<no utf-8>" otherwise.
std::string take_string(const Read& r) {
    CFStringRef s = nullptr;
    std::memcpy(&s, r.bytes.data(), sizeof s);
    if (s == nullptr) return "<null>";
    EXPECT_EQ(sim::cfstring_references(s), 1) << "the caller owns exactly one reference";
    std::string text;
    const bool ok = sim::cfstring_utf8(s, &text);
    CFRelease(s);
    return ok ? text : "<no utf-8>";
}

TEST(AudioObjects, SystemObjectListsDevicesAndProcessObjectsInWorldOrder) {
    TempWorld w;
    const UInt32 a = world::add_device("Speaker", "spk");
    const UInt32 b = world::add_device("BlackHole 2ch", "bh");
    const UInt32 p = world::register_audio_process(::getpid(), {});
    const UInt32 q = world::register_audio_process(::getpid(), {440});

    UInt32 size = 0;
    ASSERT_EQ(size_of(1, address(kAudioHardwarePropertyDevices), &size), 0);
    EXPECT_EQ(size, 8u);
    Read r = read(1, address(kAudioHardwarePropertyDevices), size);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.size, 8u);
    EXPECT_EQ(ids(r, 2), (std::vector<UInt32>{a, b}));

    ASSERT_EQ(size_of(1, address(kAudioHardwarePropertyProcessObjectList), &size), 0);
    EXPECT_EQ(size, 8u);
    r = read(1, address(kAudioHardwarePropertyProcessObjectList), size);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(ids(r, 2), (std::vector<UInt32>{p, q}));

    // Silent or playing, each is a client; whether it plays now is a property of its own.
    for (const auto& [object, plays] : {std::pair{p, 0u}, std::pair{q, 1u}}) {
        r = read(object, address(kAudioProcessPropertyIsRunningOutput), 4);
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(ids(r, 1)[0], plays);
        pid_t pid = 0;
        r = read(object, address(kAudioProcessPropertyPID), sizeof pid);
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(r.size, sizeof pid);
        std::memcpy(&pid, r.bytes.data(), sizeof pid);
        EXPECT_EQ(pid, ::getpid());
    }
}

// A process object leaves the list with its process, whoever reaps it, and is gone as
// an object; the linger fault holds it in the list as a Mac does until it notices.
TEST(AudioObjects, AProcessObjectGoesWithItsProcess) {
    TempWorld w;
    const pid_t child = ::fork();
    if (child == 0) {
        for (;;) ::pause();
    }
    const UInt32 mine = world::register_audio_process(::getpid(), {});
    const UInt32 theirs = world::register_audio_process(child, {440});
    const auto listed = [] {
        UInt32 size = 0;
        EXPECT_EQ(size_of(1, address(kAudioHardwarePropertyProcessObjectList), &size), 0);
        const Read r = read(1, address(kAudioHardwarePropertyProcessObjectList), size);
        EXPECT_EQ(r.status, 0);
        return ids(r, r.size / 4);
    };
    const auto pid_status = [](AudioObjectID object) {
        return read(object, address(kAudioProcessPropertyPID), sizeof(pid_t)).status;
    };
    EXPECT_EQ(listed(), (std::vector<UInt32>{mine, theirs}));

    ::kill(child, SIGKILL);
    // Dead but not yet reaped: a Mac has dropped its connection already.
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, child, &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(listed(), (std::vector<UInt32>{mine}));
    EXPECT_EQ(pid_status(theirs), kAudioHardwareBadObjectError);

    world::set_fault("process_objects_linger", true);
    EXPECT_EQ(listed(), (std::vector<UInt32>{mine, theirs}));
    EXPECT_EQ(pid_status(theirs), 0);
    world::clear_fault("process_objects_linger");

    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(listed(), (std::vector<UInt32>{mine}));
    // A new registration sweeps the old one away, and its ID is never handed out again.
    const UInt32 next = world::register_audio_process(::getpid(), {});
    EXPECT_GT(next, theirs);
    EXPECT_EQ(world::audio_process_records().size(), 2u);
}

TEST(AudioObjects, EmptyWorldHasEmptyListsAndNoDefaults) {
    TempWorld w;
    for (auto selector : {kAudioHardwarePropertyDevices, kAudioHardwarePropertyProcessObjectList}) {
        UInt32 size = 0;
        ASSERT_EQ(size_of(1, address(selector), &size), 0);
        EXPECT_EQ(size, 0u);
        Read r = read(1, address(selector), 0);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.size, 0u);
    }
}

TEST(AudioObjects, DefaultDevicesReadAsIdOrUnknown) {
    TempWorld w;
    const UInt32 in = world::add_device("Mic", "mic");
    world::DeviceTable table = world::devices();
    table.default_input = in;
    world::save_devices(table);

    Read r = read(1, address(kAudioHardwarePropertyDefaultInputDevice), 4);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.size, 4u);
    EXPECT_EQ(ids(r, 1)[0], in);
    // Unset: kAudioObjectUnknown with no error, as a Mac answers.
    r = read(1, address(kAudioHardwarePropertyDefaultOutputDevice), 4);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(ids(r, 1)[0], kAudioObjectUnknown);
}

TEST(AudioObjects, StatusesAMacWouldGive) {
    TempWorld w;
    const UInt32 dev = world::add_device("Mic", "mic");
    const UInt32 proc = world::register_audio_process(::getpid(), {});
    struct Case {
        const char* what;
        AudioObjectID id;
        AudioObjectPropertyAddress where;
        UInt32 capacity;
        OSStatus status;
    };
    const Case cases[] = {
        {"unknown object", 4242, address(kAudioObjectPropertyName), 8, kAudioHardwareBadObjectError},
        {"object 0", kAudioObjectUnknown, address(kAudioObjectPropertyName), 8, kAudioHardwareBadObjectError},
        {"system has no name", 1, address(kAudioObjectPropertyName), 8, kAudioHardwareUnknownPropertyError},
        {"device has no pid", dev, address(kAudioProcessPropertyPID), 4, kAudioHardwareUnknownPropertyError},
        {"process has no uid", proc, address(kAudioDevicePropertyDeviceUID), 8, kAudioHardwareUnknownPropertyError},
        {"streams need a direction", dev, address(kAudioDevicePropertyStreamConfiguration), 64,
         kAudioHardwareUnknownPropertyError},
        {"string in 4 bytes", dev, address(kAudioDevicePropertyDeviceUID), 4, kAudioHardwareBadPropertySizeError},
        {"alive in 3 bytes", dev, address(kAudioDevicePropertyDeviceIsAlive), 3, kAudioHardwareBadPropertySizeError},
        {"pid in 2 bytes", proc, address(kAudioProcessPropertyPID), 2, kAudioHardwareBadPropertySizeError},
        {"playing in 2 bytes", proc, address(kAudioProcessPropertyIsRunningOutput), 2,
         kAudioHardwareBadPropertySizeError},
        {"default in 0 bytes", 1, address(kAudioHardwarePropertyDefaultOutputDevice), 0,
         kAudioHardwareBadPropertySizeError},
        {"stream list cut short", dev, address(kAudioDevicePropertyStreamConfiguration, kAudioDevicePropertyScopeInput),
         16, kAudioHardwareBadPropertySizeError},
    };
    for (const Case& c : cases) {
        Read r = read(c.id, c.where, c.capacity);
        EXPECT_EQ(r.status, c.status) << c.what;
        // Nothing is written past what the caller offered.
        for (std::size_t i = c.capacity; i < r.bytes.size(); ++i) ASSERT_EQ(r.bytes[i], 0) << c.what;
        if (c.status != kAudioHardwareBadPropertySizeError) {
            UInt32 size = 0;
            EXPECT_EQ(size_of(c.id, c.where, &size), c.status) << c.what;
        }
    }

    const AudioObjectPropertyAddress where = address(kAudioDevicePropertyDeviceUID);
    UInt32 size = 8;
    void* slot = nullptr;
    EXPECT_EQ(AudioObjectGetPropertyDataSize(dev, nullptr, 0, nullptr, &size), kAudio_ParamError);
    EXPECT_EQ(AudioObjectGetPropertyDataSize(dev, &where, 0, nullptr, nullptr), kAudio_ParamError);
    EXPECT_EQ(AudioObjectGetPropertyData(dev, nullptr, 0, nullptr, &size, &slot), kAudio_ParamError);
    EXPECT_EQ(AudioObjectGetPropertyData(dev, &where, 0, nullptr, nullptr, &slot), kAudio_ParamError);
    EXPECT_EQ(AudioObjectGetPropertyData(dev, &where, 0, nullptr, &size, nullptr), kAudio_ParamError);
}

TEST(AudioObjects, StringPropertiesAndTheirFaults) {
    TempWorld w;
    world::Device faulty;
    faulty.name = "Broken";
    faulty.uid = "broken";
    faulty.name_fault = "null";
    faulty.uid_fault = "invalid";
    const UInt32 a = world::add_device("Caf\xC3\xA9 \xE2\x99\xAB", std::string("u\0id", 4));
    const UInt32 b = world::add_device(faulty);
    struct Case {
        AudioObjectID id;
        AudioObjectPropertySelector selector;
        std::string expected;
    };
    const Case cases[] = {
        {a, kAudioObjectPropertyName, "Caf\xC3\xA9 \xE2\x99\xAB"},
        {a, kAudioDevicePropertyDeviceUID, std::string("u\0id", 4)},  // embedded zero kept
        {b, kAudioObjectPropertyName, "<null>"},
        {b, kAudioDevicePropertyDeviceUID, "<no utf-8>"},
    };
    for (const Case& c : cases) {
        UInt32 size = 0;
        ASSERT_EQ(size_of(c.id, address(c.selector), &size), 0);
        EXPECT_EQ(size, 8u);
        Read r = read(c.id, address(c.selector), 16);
        ASSERT_EQ(r.status, 0) << c.expected;
        EXPECT_EQ(r.size, 8u) << c.expected;
        EXPECT_EQ(take_string(r), c.expected);
    }
}

TEST(AudioObjects, StreamConfigurationHasOneBufferPerStream) {
    TempWorld w;
    struct Case {
        std::vector<std::uint32_t> streams;
        UInt32 size;
    };
    const Case cases[] = {{{2}, 24}, {{1, 1}, 40}, {{}, 8}, {{6, 0, 2}, 56}};
    for (const Case& c : cases) {
        // The other direction has different streams, so a mixed-up scope shows.
        const UInt32 id = world::add_device("Dev", "dev", c.streams, {3, 3, 3, 3});
        const auto where = address(kAudioDevicePropertyStreamConfiguration, kAudioDevicePropertyScopeInput);
        UInt32 size = 0;
        ASSERT_EQ(size_of(id, where, &size), 0);
        EXPECT_EQ(size, c.size);
        Read r = read(id, where, 128);
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(r.size, c.size);
        AudioBufferList head{};
        std::memcpy(&head, r.bytes.data(), 8);
        ASSERT_EQ(head.mNumberBuffers, c.streams.size());
        for (std::size_t i = 0; i < c.streams.size(); ++i) {
            AudioBuffer buffer{};
            std::memcpy(&buffer, r.bytes.data() + 8 + 16 * i, sizeof buffer);
            EXPECT_EQ(buffer.mNumberChannels, c.streams[i]);
            EXPECT_EQ(buffer.mDataByteSize, 0u);
            EXPECT_EQ(buffer.mData, nullptr);
        }
    }
}

TEST(AudioObjects, AliveFlagFollowsTheWorld) {
    TempWorld w;
    const UInt32 id = world::add_device("BlackHole 2ch", "bh");
    for (bool alive : {true, false}) {
        world::DeviceTable table = world::devices();
        table.devices[0].alive = alive;
        world::save_devices(table);
        Read r = read(id, address(kAudioDevicePropertyDeviceIsAlive), 4);
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(ids(r, 1)[0], alive ? 1u : 0u);
    }
}

TEST(AudioObjects, ListSizeFaultsChangeOnlyTheReportedSize) {
    TempWorld w;
    const UInt32 a = world::add_device("A", "a");
    world::register_audio_process(::getpid(), {});
    struct Case {
        const char* key;
        AudioObjectPropertySelector selector;
        UInt32 reported;
    };
    const Case cases[] = {{"device_list_size", kAudioHardwarePropertyDevices, 6},
                          {"device_list_size", kAudioHardwarePropertyDevices, 65540},
                          {"process_list_size", kAudioHardwarePropertyProcessObjectList, 65536}};
    for (const Case& c : cases) {
        world::set_fault(c.key, c.reported);
        UInt32 size = 0;
        ASSERT_EQ(size_of(1, address(c.selector), &size), 0);
        EXPECT_EQ(size, c.reported) << c.key;
        // The read still hands out only the entries that exist.
        Read r = read(1, address(c.selector), c.reported);
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(r.size, 4u) << c.key;
        world::clear_fault(c.key);
    }
    Read r = read(1, address(kAudioHardwarePropertyDevices), 6);
    EXPECT_EQ(r.size, 4u) << "only whole entries are written";
    EXPECT_EQ(ids(r, 1)[0], a);
}

TEST(AudioObjects, PropertyStatusFaultFailsThatReadOnly) {
    TempWorld w;
    const UInt32 dev = world::add_device("Mic", "mic");
    world::set_fault("property_status", world::json::parse(R"([
        {"object": 1, "selector": "dev#", "status": -50},
        {"object": )" + std::to_string(dev) + R"(, "selector": "uid ", "status": "!dev"},
        {"object": )" + std::to_string(dev) + R"(, "selector": "slay", "scope": "outp", "status": 7}])"));
    struct Case {
        AudioObjectID id;
        AudioObjectPropertyAddress where;
        OSStatus status;
    };
    const Case cases[] = {
        {1, address(kAudioHardwarePropertyDevices), -50},
        {1, address(kAudioHardwarePropertyProcessObjectList), 0},
        {dev, address(kAudioDevicePropertyDeviceUID), kAudioHardwareBadDeviceError},
        {dev, address(kAudioObjectPropertyName), 0},
        {dev, address(kAudioDevicePropertyStreamConfiguration, kAudioDevicePropertyScopeOutput), 7},
        {dev, address(kAudioDevicePropertyStreamConfiguration, kAudioDevicePropertyScopeInput), 0},
    };
    for (const Case& c : cases) {
        UInt32 size = 0;
        EXPECT_EQ(size_of(c.id, c.where, &size), c.status) << c.where.mSelector;
        Read r = read(c.id, c.where, 64);
        EXPECT_EQ(r.status, c.status) << c.where.mSelector;
        if (r.status == 0 && c.where.mSelector == kAudioObjectPropertyName) take_string(r);
    }
}

TEST(AudioObjects, DeviceListShrinkingAfterTheSizeQueryLeavesTrailingEntriesZero) {
    TempWorld w;
    const UInt32 a = world::add_device("A", "a");
    world::add_device("B", "b");
    const UInt32 c = world::add_device("C", "c");
    UInt32 size = 0;
    ASSERT_EQ(size_of(1, address(kAudioHardwarePropertyDevices), &size), 0);
    ASSERT_EQ(size, 12u);

    world::DeviceTable table = world::devices();
    table.devices.erase(table.devices.begin() + 1);
    world::save_devices(table);

    Read r = read(1, address(kAudioHardwarePropertyDevices), size);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.size, 8u);
    EXPECT_EQ(ids(r, 3), (std::vector<UInt32>{a, c, 0}));
    // The zero entry the caller then asks about is no object.
    EXPECT_EQ(read(0, address(kAudioObjectPropertyName), 8).status, kAudioHardwareBadObjectError);
}

TEST(AudioObjects, ObjectsOfThisProcessAnswerForThemselves) {
    TempWorld w;
    struct Fake : sim::LocalObject {
        OSStatus data_size(const AudioObjectPropertyAddress&, UInt32* size) override {
            *size = 4;
            return 0;
        }
        OSStatus data(const AudioObjectPropertyAddress&, UInt32* size, void* out) override {
            const UInt32 value = 77;
            std::memcpy(out, &value, 4);
            *size = 4;
            return 0;
        }
    };
    const AudioObjectID id = world::allocate_id();
    sim::register_local_object(id, std::make_shared<Fake>());
    Read r = read(id, address(kAudioTapPropertyFormat), 4);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(ids(r, 1)[0], 77u);
    // A status fault reaches these objects too.
    world::set_fault("property_status", world::json::parse(R"([{"object": )" + std::to_string(id) +
                                                           R"(, "selector": "tfmt", "status": 9}])"));
    EXPECT_EQ(read(id, address(kAudioTapPropertyFormat), 4).status, 9);
    sim::unregister_local_object(id);
    world::clear_fault("");
    EXPECT_EQ(read(id, address(kAudioTapPropertyFormat), 4).status, kAudioHardwareBadObjectError);
}

// A world that cannot be read (the process has no descriptor left) is no answer: the
// read fails, and never passes for an empty list.
TEST(AudioObjects, AReadOfAWorldThatCannotBeReadFails) {
    TempWorld world;
    world::register_audio_process(::getpid(), {440});
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A new file, which the process has not read yet, and no descriptor to read it.
        world::register_audio_process(::getpid(), {880});
        rlimit limit{0, 0};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        int highest = 2;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
            highest = std::max(highest, std::stoi(entry.path().filename().string()));
        limit.rlim_cur = static_cast<rlim_t>(highest) + 1;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        while (::dup(0) >= 0) {
        }
        const AudioObjectPropertyAddress list{kAudioHardwarePropertyProcessObjectList, kAudioObjectPropertyScopeGlobal,
                                              kAudioObjectPropertyElementMain};
        UInt32 size = 0;
        const OSStatus status = AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &list, 0, nullptr, &size);
        ::_exit(status == kAudioHardwareUnspecifiedError ? 0 : status == noErr ? 1 : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
