#include "src/coreaudio/properties.h"
#include "src/coreaudio/devices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/sim/objects.h"
#include "platform/sim/world/world.h"
#include "tests/support/errors.h"
#include "tests/support/temp_world.h"

namespace {

using tavrel_mac::Device;
using test_support::error_of;
using test_support::TempWorld;

using world::add_device;

void set_string_fault(std::uint32_t id, const std::string& name_fault, const std::string& uid_fault) {
    world::Lock lock;
    world::DeviceTable table = world::devices();
    for (auto& device : table.devices)
        if (device.id == id) {
            device.name_fault = name_fault;
            device.uid_fault = uid_fault;
        }
    world::save_devices(table);
}

void fail_property(std::uint32_t object, const std::string& selector, int status) {
    world::set_fault("property_status",
                     world::json::array({{{"object", object}, {"selector", selector}, {"status", status}}}));
}

const std::string kBadObject = "CoreAudio error 560947818";  // '!obj'

TEST(Check, TurnsStatusesIntoTheirErrorCodes) {
    EXPECT_EQ(error_of([] { tavrel_mac::check(noErr); }), "");
    EXPECT_EQ(error_of([] { tavrel_mac::check(kAudio_ParamError); }), "CoreAudio error -50");
    EXPECT_EQ(error_of([] { tavrel_mac::check(kAudioHardwareBadObjectError); }), kBadObject);
    EXPECT_EQ(error_of([] { tavrel_mac::check(INT32_MIN); }), "CoreAudio error -2147483648");
}

TEST(StringProperty, ReadsTheTextAsUtf8CutAtTheFirstZero) {
    TempWorld world;
    const std::uint32_t plain = add_device("Studio Display", "uid-1");
    const std::uint32_t wide = add_device("Büro 扬声器", "uid-Ω");
    const std::uint32_t zero = add_device(std::string("Left\0Right", 10), "uid-3");

    EXPECT_EQ(tavrel_mac::string_property(plain, kAudioObjectPropertyName), "Studio Display");
    EXPECT_EQ(tavrel_mac::string_property(plain, kAudioDevicePropertyDeviceUID), "uid-1");
    EXPECT_EQ(tavrel_mac::string_property(wide, kAudioObjectPropertyName), "Büro 扬声器");
    EXPECT_EQ(tavrel_mac::string_property(wide, kAudioDevicePropertyDeviceUID), "uid-Ω");
    EXPECT_EQ(tavrel_mac::string_property(zero, kAudioObjectPropertyName), "Left");
}

TEST(StringProperty, ReportsEveryWayTheReadCanFail) {
    TempWorld world;
    const std::uint32_t missing = add_device("Missing", "uid-m");
    const std::uint32_t invalid = add_device("Invalid", "uid-i");
    const std::uint32_t failing = add_device("Failing", "uid-f");
    set_string_fault(missing, "null", "");
    set_string_fault(invalid, "", "invalid");
    fail_property(failing, "uid ", -50);

    EXPECT_EQ(error_of([&] { tavrel_mac::string_property(missing, kAudioObjectPropertyName); }),
              "missing_device_string");
    EXPECT_EQ(error_of([&] { tavrel_mac::string_property(invalid, kAudioDevicePropertyDeviceUID); }),
              "invalid_device_string");
    EXPECT_EQ(error_of([&] { tavrel_mac::string_property(failing, kAudioDevicePropertyDeviceUID); }),
              "CoreAudio error -50");
    EXPECT_EQ(error_of([] { tavrel_mac::string_property(kAudioObjectUnknown, kAudioObjectPropertyName); }), kBadObject);
    // The faults touch one property each: the others still read.
    EXPECT_EQ(tavrel_mac::string_property(missing, kAudioDevicePropertyDeviceUID), "uid-m");
    EXPECT_EQ(tavrel_mac::string_property(failing, kAudioObjectPropertyName), "Failing");
}

TEST(Channels, AddsUpTheStreamsOfOneScope) {
    TempWorld world;
    struct Case {
        std::vector<std::uint32_t> inputs;
        std::vector<std::uint32_t> outputs;
        UInt32 input_channels;
        UInt32 output_channels;
    };
    const Case cases[] = {
        {{2}, {2}, 2, 2},
        {{1, 1}, {3}, 2, 3},  // two mono streams count as two channels
        {{}, {2}, 0, 2},      // no stream: the list is shorter than one buffer
        {{0}, {8, 8, 8}, 0, 24},
    };
    for (const Case& c : cases) {
        const std::uint32_t id = add_device("Device", "uid", c.inputs, c.outputs);
        EXPECT_EQ(tavrel_mac::channels(id, kAudioDevicePropertyScopeInput), c.input_channels) << id;
        EXPECT_EQ(tavrel_mac::channels(id, kAudioDevicePropertyScopeOutput), c.output_channels) << id;
    }
}

TEST(Channels, PassesFailedReadsOn) {
    TempWorld world;
    const std::uint32_t id = add_device("Device", "uid");
    fail_property(id, "slay", 1852797029);  // 'nope'
    EXPECT_EQ(error_of([&] { tavrel_mac::channels(id, kAudioDevicePropertyScopeInput); }),
              "CoreAudio error 1852797029");
    EXPECT_EQ(error_of([] { tavrel_mac::channels(kAudioObjectUnknown, kAudioDevicePropertyScopeOutput); }), kBadObject);
}

// A device whose stream configuration is whatever bytes a test gives it, so that
// lists a well-behaved device never reports can be tried.
class RawConfiguration : public sim::LocalObject {
public:
    RawConfiguration(UInt32 reported_size, std::vector<unsigned char> bytes)
        : reported_size_(reported_size), bytes_(std::move(bytes)) {}

    OSStatus data_size(const AudioObjectPropertyAddress&, UInt32* size) override {
        *size = reported_size_;
        return noErr;
    }
    OSStatus data(const AudioObjectPropertyAddress&, UInt32* size, void* out) override {
        ++reads;
        const UInt32 count = std::min<UInt32>(*size, static_cast<UInt32>(bytes_.size()));
        std::memcpy(out, bytes_.data(), count);
        *size = count;
        return noErr;
    }
    int reads = 0;

private:
    UInt32 reported_size_;
    std::vector<unsigned char> bytes_;
};

// An AudioBufferList: the count, 4 bytes of padding, then one 16-byte entry per
// channel count given.
std::vector<unsigned char> buffer_list(UInt32 number_buffers, const std::vector<UInt32>& entries) {
    std::vector<unsigned char> bytes(8 + 16 * entries.size(), 0);
    std::memcpy(bytes.data(), &number_buffers, 4);
    for (std::size_t i = 0; i < entries.size(); ++i) std::memcpy(bytes.data() + 8 + 16 * i, &entries[i], 4);
    return bytes;
}

TEST(Channels, ReadsOnlyWhatTheConfigurationReallyHolds) {
    constexpr AudioObjectID kRawDevice = 0x7ffffff0;
    struct Case {
        const char* what;
        UInt32 reported_size;
        std::vector<unsigned char> bytes;
        UInt32 expected;
        int expected_reads;
    };
    std::vector<unsigned char> odd = buffer_list(1, {2});
    odd.resize(28, 0xff);  // a size that is not a multiple of 8
    const Case cases[] = {
        {"one buffer", 24, buffer_list(1, {2}), 2, 1},
        {"smaller than one buffer", 23, buffer_list(1, {2}), 0, 0},
        {"larger than 64 KiB", 65537, buffer_list(1, {2}), 0, 0},
        {"64 KiB exactly", 65536, buffer_list(2, {2, 5}), 7, 1},
        {"zero buffers", 24, buffer_list(0, {2}), 0, 1},
        {"count beyond the data", 40, buffer_list(9, {2, 3}), 5, 1},
        {"read shorter than the size", 40, buffer_list(2, {4}), 4, 1},
        {"count below the data", 40, buffer_list(1, {4, 6}), 4, 1},
        {"odd size", 28, odd, 2, 1},
    };
    for (const Case& c : cases) {
        auto device = std::make_shared<RawConfiguration>(c.reported_size, c.bytes);
        sim::register_local_object(kRawDevice, device);
        EXPECT_EQ(tavrel_mac::channels(kRawDevice, kAudioDevicePropertyScopeOutput), c.expected) << c.what;
        EXPECT_EQ(device->reads, c.expected_reads) << c.what;
        sim::unregister_local_object(kRawDevice);
    }
}

TEST(Devices, ListsEveryExactBlackHoleInSystemOrder) {
    TempWorld world;
    const std::uint32_t first = add_device("BlackHole 2ch", "bh-1");
    add_device("MacBook Pro Speakers", "speakers");
    add_device("BlackHole 2ch ", "bh-space");
    add_device("blackhole 2ch", "bh-case");
    add_device("BlackHole 16ch", "bh-16", {16}, {16});
    const std::uint32_t wide = add_device("BlackHole 2ch", "bh-3", {3}, {2});
    const std::uint32_t split = add_device("BlackHole 2ch", "bh-mono", {1, 1}, {});

    const std::vector<Device> found = tavrel_mac::devices();
    ASSERT_EQ(found.size(), 3u);
    const Device expected[] = {
        {first, "bh-1", "BlackHole 2ch", 2, 2},
        {wide, "bh-3", "BlackHole 2ch", 3, 2},
        {split, "bh-mono", "BlackHole 2ch", 2, 0},
    };
    for (std::size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(found[i].id, expected[i].id) << i;
        EXPECT_EQ(found[i].uid, expected[i].uid) << i;
        EXPECT_EQ(found[i].name, expected[i].name) << i;
        EXPECT_EQ(found[i].input_channels, expected[i].input_channels) << i;
        EXPECT_EQ(found[i].output_channels, expected[i].output_channels) << i;
    }
}

TEST(Devices, EmptyWhenNoDeviceHasTheExactName) {
    TempWorld world;
    EXPECT_TRUE(tavrel_mac::devices().empty());
    add_device("BlackHole 2ch\n", "bh-newline");
    add_device("Speakers", "speakers");
    EXPECT_TRUE(tavrel_mac::devices().empty());
}

TEST(Devices, AnyBadItemEndsTheWholeInventory) {
    struct Case {
        const char* what;
        void (*arrange)(std::uint32_t blackhole, std::uint32_t other);
        std::string expected;
    };
    const Case cases[] = {
        {"null name of another device", [](std::uint32_t, std::uint32_t other) { set_string_fault(other, "null", ""); },
         "missing_device_string"},
        {"name without UTF-8 form", [](std::uint32_t, std::uint32_t other) { set_string_fault(other, "invalid", ""); },
         "invalid_device_string"},
        {"null UID of the BlackHole", [](std::uint32_t bh, std::uint32_t) { set_string_fault(bh, "", "null"); },
         "missing_device_string"},
        {"failing channel read", [](std::uint32_t bh, std::uint32_t) { fail_property(bh, "slay", -50); },
         "CoreAudio error -50"},
        {"failing list read", [](std::uint32_t, std::uint32_t) { fail_property(1, "dev#", 2003332927); },
         "CoreAudio error 2003332927"},  // 'who?'
        {"list of 6 bytes", [](std::uint32_t, std::uint32_t) { world::set_fault("device_list_size", 6); },
         "invalid_device_inventory"},
        {"list of 65540 bytes", [](std::uint32_t, std::uint32_t) { world::set_fault("device_list_size", 65540); },
         "invalid_device_inventory"},
        // 65536 bytes pass the size check; the entries the read leaves at 0 then name
        // no object, as when the list shrinks between the size query and the read.
        {"list of 65536 bytes", [](std::uint32_t, std::uint32_t) { world::set_fault("device_list_size", 65536); },
         kBadObject},
    };
    for (const Case& c : cases) {
        TempWorld world;
        const std::uint32_t blackhole = add_device("BlackHole 2ch", "bh");
        const std::uint32_t other = add_device("Speakers", "speakers");
        c.arrange(blackhole, other);
        EXPECT_EQ(error_of([] { tavrel_mac::devices(); }), c.expected) << c.what;
    }
}

}  // namespace
