// The world's fault settings: disturbances a real Mac produces, which a test switches
// on while the tool runs. They live in .macsim/faults.json as one JSON object,
// KEY: VALUE, written only through world::set_fault and world::clear_fault.
//
// `Faults` is their typed form, the only one the stand-in reads. `fault_keys()` is the
// one list of keys: each names a field of `Faults`, the kind of its value and what it
// does; reading, checking, listing and macsim's help all come from it.
//
// A new fault is a field here and a row in the table in faults.cpp. A new kind of
// value is a kind there: how the value is written, how it is parsed and written back.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace world {

using json = nlohmann::json;

// A property read that fails: reading (or sizing) `selector` of `object` returns
// `status`. Selectors and scopes are four-character codes.
struct PropertyStatus {
    std::uint32_t object = 0;  // 1: the system object
    std::uint32_t selector = 0;
    std::optional<std::uint32_t> scope;  // none: every scope
    std::int32_t status = 0;             // never 0

    bool operator==(const PropertyStatus&) const = default;
};

// What a device property reads back in place of the truth.
struct UidAnswer {
    std::optional<std::string> uid;  // none: null

    bool operator==(const UidAnswer&) const = default;
};

// Every fault setting, typed; a default-made value has every fault off. Statuses are
// OSStatus values and never 0; block numbers count from 1 at each start.
struct Faults {
    // the audio object model
    std::optional<std::uint32_t> device_list_size;   // bytes the device list reports
    std::optional<std::uint32_t> process_list_size;  // bytes the process object list reports
    std::vector<PropertyStatus> property_status;     // the first entry that matches applies
    bool process_objects_linger = false;             // objects of processes that have ended stay listed
    // audio queues
    std::optional<UidAnswer> queue_device;  // what queues read back as their current device
    bool clock_stalled = false;
    bool clock_discontinuity = false;
    bool enqueue_time_invalid = false;
    // process taps, aggregate devices and I/O procedures
    std::optional<std::int32_t> tap_create_status;
    std::optional<std::int32_t> aggregate_create_status;
    std::optional<std::int32_t> ioproc_create_status;
    std::optional<std::int32_t> device_start_status;
    bool io_never_runs = false;                         // a start succeeds and the I/O procedure is never called
    std::optional<std::int32_t> device_stop_status;     // the procedure keeps running
    std::optional<std::int32_t> ioproc_destroy_status;  // the registration stays
    std::optional<std::uint64_t> io_two_buffers;        // the block that comes as two buffers
    std::optional<std::uint64_t> io_partial_frame;      // the block that is one byte short

    bool operator==(const Faults&) const = default;
};

// One fault key.
struct FaultKey {
    std::string_view name;      // the key in the file and on macsim's command line
    std::string_view value;     // how its value is written, for the usage line: N, true, ...
    std::string_view help;      // what it does
    std::string_view expected;  // what its value must be, for a refusal
    // Parses `value` into this key's field; false when it is no value of this key.
    bool (*read)(const json& value, Faults& into);
    // This key's field as the file holds it; null when the fault is off.
    json (*write)(const Faults& from);
};

// Every key, grouped by the part of the stand-in it disturbs.
std::span<const FaultKey> fault_keys();
const FaultKey* find_fault_key(std::string_view name);

// A key the table does not know, or a value its key does not take.
struct FaultError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// The value `key` takes, as the file holds it: codes as their four characters when
// those are printable, a single property_status entry as a list, and null for a value
// that switches the fault off (false, an empty list). Throws FaultError.
json check_fault(std::string_view key, const json& value);

// The typed form of the file's object. Keys it does not know, and values that do not
// parse (a file edited by hand), are left off.
Faults parse_faults(const json& object);

}  // namespace world
