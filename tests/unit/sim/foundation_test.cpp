// Foundation in the stand-in: pools, OS version, UUIDs, URLs, dictionaries.
#include "platform/api/Foundation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "platform/sim/objc.h"
#include "platform/sim/world/world.h"
#include "tests/support/temp_world.h"

namespace {

TEST(AutoreleasePool, KeepsObjectsUntilTheInnermostPoolEnds) {
    const int base = sim::autorelease_pool_depth();
    std::weak_ptr<int> outer_object, inner_object;
    {
        mac::AutoreleasePool outer;
        auto object = std::make_shared<int>(1);
        outer_object = object;
        sim::autorelease(std::move(object));
        {
            mac::AutoreleasePool inner;
            EXPECT_EQ(sim::autorelease_pool_depth(), base + 2);
            auto other = std::make_shared<int>(2);
            inner_object = other;
            sim::autorelease(std::move(other));
        }
        EXPECT_EQ(sim::autorelease_pool_depth(), base + 1);
        EXPECT_TRUE(inner_object.expired());
        EXPECT_FALSE(outer_object.expired());
    }
    EXPECT_EQ(sim::autorelease_pool_depth(), base);
    EXPECT_TRUE(outer_object.expired());
}

// Each thread has its own pools: an object autoreleased on another thread belongs to
// that thread's pool, not to a pool this thread holds open.
TEST(AutoreleasePool, PoolsBelongToTheirThread) {
    mac::AutoreleasePool mine;
    std::weak_ptr<int> theirs;
    int depth_there = -1;
    std::thread other([&] {
        mac::AutoreleasePool pool;
        depth_there = sim::autorelease_pool_depth();
        auto object = std::make_shared<int>(3);
        theirs = object;
        sim::autorelease(std::move(object));
    });
    other.join();
    EXPECT_EQ(depth_there, 1);
    EXPECT_TRUE(theirs.expired());
}

struct VersionCase {
    const char* product_version;
    long major, minor, patch;
};

TEST(OsVersion, ParsesTheWorldsProductVersion) {
    test_support::TempWorld world_dir;
    const VersionCase cases[] = {
        {"14.2", 14, 2, 0}, {"14.2.1", 14, 2, 1}, {"12", 12, 0, 0},    {"15.10.3", 15, 10, 3},
        {"abc", 14, 5, 0},  {"14.", 14, 5, 0},    {"14..2", 14, 5, 0}, {"1.2.3.4", 14, 5, 0},
        {"", 14, 5, 0},     {"14.2b", 14, 5, 0},  {"-14.2", 14, 5, 0}, {"99999999999.1", 14, 5, 0},
    };
    for (const auto& c : cases) {
        world::set_os_version(c.product_version);
        const auto version = mac::ProcessInfo::processInfo().operatingSystemVersion();
        EXPECT_EQ(version.majorVersion, c.major) << c.product_version;
        EXPECT_EQ(version.minorVersion, c.minor) << c.product_version;
        EXPECT_EQ(version.patchVersion, c.patch) << c.product_version;
    }
    std::filesystem::remove(world::resolve("/System/Library/CoreServices/SystemVersion.plist"));
    EXPECT_EQ(mac::ProcessInfo::processInfo().operatingSystemVersion().minorVersion, 5);
}

TEST(OsVersion, AtLeastComparesTheWholeTriple) {
    test_support::TempWorld world_dir("14.2.1");
    const struct {
        mac::OperatingSystemVersion asked;
        bool expected;
    } cases[] = {
        {{14, 2, 1}, true}, {{14, 2, 0}, true},  {{14, 2, 2}, false}, {{14, 3, 0}, false},
        {{13, 9, 9}, true}, {{15, 0, 0}, false}, {{14, 1, 9}, true},  {{12, 0, 0}, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mac::ProcessInfo::processInfo().isOperatingSystemAtLeastVersion(c.asked), c.expected)
            << c.asked.majorVersion << "." << c.asked.minorVersion << "." << c.asked.patchVersion;
}

TEST(UuidSim, RandomUuidsAreVersionFourInUpperCase) {
    const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    const mac::UUID first = mac::UUID::create(), second = mac::UUID::create();
    EXPECT_TRUE(std::regex_match(first.UUIDString(), form)) << first.UUIDString();
    EXPECT_TRUE(std::regex_match(second.UUIDString(), form)) << second.UUIDString();
    EXPECT_NE(first.UUIDString(), second.UUIDString());
}

TEST(UuidSim, StringOfGivenBytes) {
    const mac::UUID uuid = sim::uuid_with_bytes(
        {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff});
    EXPECT_EQ(uuid.UUIDString(), "00112233-4455-6677-8899-AABBCCDDEEFF");
}

TEST(UrlSim, LastPathComponent) {
    const struct {
        const char* path;
        const char* last;
    } cases[] = {
        {"/Applications/zoom.us.app/Contents/MacOS/zoom.us", "zoom.us"},
        {"/Applications/Microsoft Teams.app/", "Microsoft Teams.app"},
        {"/a//b//", "b"},
        {"name", "name"},
        {"/", "/"},
    };
    for (const auto& c : cases) EXPECT_EQ(sim::file_url(c.path).lastPathComponent(), c.last) << c.path;
}

TEST(DictionarySim, SetObjectReplacesInPlaceAndKeepsOrder) {
    const mac::Dictionary dictionary = mac::Dictionary::dictionary({{"a", std::string("one")}, {"b", true}});
    EXPECT_TRUE(dictionary.setObject("c", mac::Dictionary::Array{}));
    // A copy refers to the same dictionary, as an object pointer does.
    const mac::Dictionary same = dictionary;
    EXPECT_TRUE(same.setObject("a", std::string("replaced")));
    const auto& entries = dictionary.impl()->entries;
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].first, "a");
    EXPECT_EQ(entries[1].first, "b");
    EXPECT_EQ(entries[2].first, "c");
    ASSERT_TRUE(sim::object_for_key(dictionary, "a"));
    EXPECT_EQ(std::get<std::string>(*sim::object_for_key(dictionary, "a")), "replaced");
    EXPECT_FALSE(sim::object_for_key(dictionary, "missing"));
    EXPECT_FALSE(mac::Dictionary());
}

// An NSString of bytes that are not UTF-8 is nil, and an NSDictionary holds no nil: the
// entry is refused and said to be, never dropped quietly.
TEST(DictionarySim, RefusesWhatAnNsDictionaryCannotHold) {
    const std::string bad = "com.vostrel.\xff";
    const std::string with_zero("a\0b", 3);  // an NSString holds U+0000
    const mac::Dictionary dictionary = mac::Dictionary::dictionary({{"uid", std::string("kept")}});
    ASSERT_TRUE(dictionary);
    const struct {
        const char* name;
        std::string key;
        mac::Dictionary::Value value;
        bool taken;
    } cases[] = {
        {"text value not UTF-8", "uid", bad, false},
        {"key not UTF-8", bad, true, false},
        {"lone surrogate", "uid", std::string("\xed\xa0\x80"), false},
        {"overlong slash", "uid", std::string("\xc0\xaf"), false},
        {"nil dictionary in an array", "taps", mac::Dictionary::Array{mac::Dictionary()}, false},
        {"embedded zero", "uid", with_zero, true},
        {"accented text", "name", std::string("Caf\xc3\xa9"), true},
    };
    for (const auto& c : cases) {
        const std::size_t before = dictionary.impl()->entries.size();
        EXPECT_EQ(dictionary.setObject(c.key, c.value), c.taken) << c.name;
        if (!c.taken) {
            EXPECT_EQ(dictionary.impl()->entries.size(), before) << c.name;
            EXPECT_EQ(std::get<std::string>(*sim::object_for_key(dictionary, "uid")), "kept") << c.name;
        }
    }
    // A dictionary made with a refused entry is nil, so the platform call it goes to fails.
    EXPECT_FALSE(mac::Dictionary::dictionary({{"name", std::string("x")}, {"uid", bad}}));
}

}  // namespace
