// The world's fault settings: what each kind of value accepts, the one form it is
// stored in, and how a file written by hand is read.
#include "platform/sim/world/faults.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/api/CoreAudio.h"
#include "tests/support/temp_world.h"

namespace {

using test_support::TempWorld;
using world::json;

struct Stored {
    const char* key;
    json given;
    json stored;  // null: the fault is off
};

TEST(FaultValues, AreStoredInOneForm) {
    const Stored cases[] = {
        {"clock_stalled", true, true},
        {"clock_stalled", false, nullptr},
        // A status with four printable characters is stored as them, however it was written.
        {"tap_create_status", "!obj", "!obj"},
        {"tap_create_status", 560947818, "!obj"},
        {"tap_create_status", -50, -50},
        {"tap_create_status", 4294967246u, -50},  // the same 32 bits, written unsigned
        {"device_list_size", 0, 0},
        {"device_list_size", 4294967295u, 4294967295u},
        {"io_two_buffers", 3, 3},
        {"queue_device", "unset", "unset"},
        {"queue_device", "BH ", "BH "},
        // One entry alone is a list of one; selectors and scopes written as numbers come back as characters.
        {"property_status", json::parse(R"({"object": 1, "selector": 1684370979, "scope": "outp", "status": 7})"),
         json::parse(R"([{"object": 1, "selector": "dev#", "scope": "outp", "status": 7}])")},
        {"property_status", json::array(), nullptr},
    };
    for (const Stored& c : cases) EXPECT_EQ(world::check_fault(c.key, c.given), c.stored) << c.key << " " << c.given;
}

TEST(FaultValues, ABadKeyOrValueIsRefusedAndNothingIsStored) {
    TempWorld w;
    const std::pair<const char*, json> cases[] = {
        {"no_such_fault", true},
        {"clock_stalled", 1},
        {"clock_stalled", "true"},
        {"tap_create_status", 0},  // success is no failure
        {"tap_create_status", "obj"},
        {"tap_create_status", 1.5},
        {"tap_create_status", 4294967296},
        {"device_list_size", -4},
        {"device_list_size", 4294967296},
        {"device_list_size", "6"},
        {"io_partial_frame", 0},
        {"queue_device", nullptr},
        {"property_status", 42},
        {"property_status", json::parse(R"([{"selector": "dev#", "status": 1}])")},
        {"property_status", json::parse(R"([{"object": 1, "selector": "toolong", "status": 1}])")},
        {"property_status", json::parse(R"([{"object": 1, "selector": "dev#", "status": 0}])")},
        {"property_status", json::parse(R"([{"object": 1, "selector": "dev#", "scop": "outp", "status": 1}])")},
        {"property_status", json::parse(R"([{"object": 1, "selector": "dev#", "status": 1}, 5])")},
    };
    for (const auto& [key, value] : cases) {
        try {
            world::set_fault(key, value);
            ADD_FAILURE() << key << " " << value << " was taken";
        } catch (const world::FaultError& error) {
            EXPECT_NE(std::string(error.what()).find(key), std::string::npos) << error.what();
        }
    }
    EXPECT_THROW(world::clear_fault("no_such_fault"), world::FaultError);
    EXPECT_EQ(world::faults(), world::Faults{});
}

TEST(Faults, AFileWrittenByHandKeepsWhatParses) {
    TempWorld w;
    world::write_json(world::state_dir() / "faults.json",
                      {{"device_list_size", 6}, {"clock_stalled", "yes"}, {"retired_key", 1}});
    world::Faults expected;
    expected.device_list_size = 6;
    EXPECT_EQ(world::faults(), expected);

    world::set_fault("aggregate_create_status", "!obj");
    expected.aggregate_create_status = kAudioHardwareBadObjectError;
    EXPECT_EQ(world::faults(), expected) << "a change is seen at once";

    world::write_file(world::state_dir() / "faults.json", "{");
    EXPECT_THROW(world::faults(), std::runtime_error);
}

}  // namespace
