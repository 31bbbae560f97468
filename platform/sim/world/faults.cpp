#include "platform/sim/world/faults.h"

#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

namespace world {

namespace {

// An integer in [low, high]; none for anything else, floats and text included.
std::optional<std::int64_t> integer(const json& value, std::int64_t low, std::int64_t high) {
    std::int64_t number = 0;
    if (value.is_number_unsigned()) {
        const auto unsigned_number = value.get<std::uint64_t>();
        if (unsigned_number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        number = static_cast<std::int64_t>(unsigned_number);
    } else if (value.is_number_integer()) {
        number = value.get<std::int64_t>();
    } else {
        return std::nullopt;
    }
    if (number < low || number > high) return std::nullopt;
    return number;
}

// A four-character code, written as its characters ("dev#", "!obj") as the SDK writes
// codes, or as a 32-bit number, signed or not.
std::optional<std::uint32_t> code(const json& value) {
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (text.size() != 4) return std::nullopt;
        std::uint32_t result = 0;
        for (unsigned char c : text) result = (result << 8) | c;
        return result;
    }
    const auto number =
        integer(value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::uint32_t>::max());
    if (!number) return std::nullopt;
    return static_cast<std::uint32_t>(*number);
}

// A code as the file holds it: its characters when all four are printable, else its
// number, so that "!obj" reads back as written and -50 stays -50.
json code_json(std::uint32_t value, bool is_signed) {
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto c = static_cast<unsigned char>((value >> shift) & 0xFF);
        if (c < 0x20 || c > 0x7E) return is_signed ? json(static_cast<std::int32_t>(value)) : json(value);
        text += static_cast<char>(c);
    }
    return text;
}

// ---- kinds of value ---------------------------------------------------------------------
// Each kind names the field type it fills, how a value is written (`value`, for the
// usage line) and what it must be (`expected`, for a refusal). `parse` fills the field
// only when the value is one of its own and says whether it was; `write` gives the
// field back as the file holds it, null when the fault is off.

struct Flag {
    using type = bool;
    static constexpr std::string_view value = "true";
    static constexpr std::string_view expected = "true or false";
    static bool parse(const json& v, type& out) {
        if (!v.is_boolean()) return false;
        out = v.get<bool>();
        return true;
    }
    static json write(const type& on) { return on ? json(true) : json(); }
};

// A status a call fails with; 0 would be success.
struct Status {
    using type = std::optional<std::int32_t>;
    static constexpr std::string_view value = "N";
    static constexpr std::string_view expected = "a status: a number other than 0, or four characters such as \"!obj\"";
    static bool parse(const json& v, type& out) {
        const auto status = code(v);
        if (!status || *status == 0) return false;
        out = static_cast<std::int32_t>(*status);
        return true;
    }
    static json write(const type& status) {
        return status ? code_json(static_cast<std::uint32_t>(*status), true) : json();
    }
};

struct ByteCount {
    using type = std::optional<std::uint32_t>;
    static constexpr std::string_view value = "N";
    static constexpr std::string_view expected = "a byte count, 0 to 4294967295";
    static bool parse(const json& v, type& out) {
        const auto count = integer(v, 0, std::numeric_limits<std::uint32_t>::max());
        if (!count) return false;
        out = static_cast<std::uint32_t>(*count);
        return true;
    }
    static json write(const type& count) { return count ? json(*count) : json(); }
};

// A block of an I/O procedure, counted from 1 at each start.
struct Block {
    using type = std::optional<std::uint64_t>;
    static constexpr std::string_view value = "N";
    static constexpr std::string_view expected = "a block number, from 1";
    static bool parse(const json& v, type& out) {
        const auto block = integer(v, 1, std::numeric_limits<std::int64_t>::max());
        if (!block) return false;
        out = static_cast<std::uint64_t>(*block);
        return true;
    }
    static json write(const type& block) { return block ? json(*block) : json(); }
};

// A UID a property reads back, or "unset" for null.
struct UidOrUnset {
    using type = std::optional<UidAnswer>;
    static constexpr std::string_view value = "UID|unset";
    static constexpr std::string_view expected = "a device UID, or unset for null";
    static bool parse(const json& v, type& out) {
        if (!v.is_string()) return false;
        const auto& text = v.get_ref<const std::string&>();
        out = text == "unset" ? UidAnswer{} : UidAnswer{text};
        return true;
    }
    static json write(const type& answer) {
        if (!answer) return json();
        return answer->uid ? json(*answer->uid) : json("unset");
    }
};

// Failing property reads: a list of entries, or one entry alone.
struct PropertyStatuses {
    using type = std::vector<PropertyStatus>;
    static constexpr std::string_view value = R"('[{"object":ID,"selector":"uid ","status":N}]')";
    static constexpr std::string_view expected =
        R"(a list of {"object": ID, "selector": four characters, "status": N}, each with an optional "scope": )"
        R"(four characters)";
    static bool parse(const json& v, type& out) {
        const json list = v.is_object() ? json::array({v}) : v;
        if (!list.is_array()) return false;
        type entries;
        for (const json& item : list) {
            // Only the four fields: a misspelt one would otherwise be dropped unseen.
            if (!item.is_object() || !item.contains("object") || !item.contains("selector") ||
                !item.contains("status") || item.size() != 3 + item.count("scope"))
                return false;
            const auto id = integer(item.at("object"), 0, std::numeric_limits<std::uint32_t>::max());
            const auto selector = code(item.at("selector"));
            const auto scope = item.contains("scope") ? code(item.at("scope")) : std::nullopt;
            Status::type status;
            if (!id || !selector || (item.contains("scope") && !scope) || !Status::parse(item.at("status"), status))
                return false;
            entries.push_back({static_cast<std::uint32_t>(*id), *selector, scope, *status});
        }
        out = std::move(entries);
        return true;
    }
    static json write(const type& entries) {
        if (entries.empty()) return json();
        json list = json::array();
        for (const PropertyStatus& entry : entries) {
            json item = {{"object", entry.object},
                         {"selector", code_json(entry.selector, false)},
                         {"status", Status::write(entry.status)}};
            if (entry.scope) item["scope"] = code_json(*entry.scope, false);
            list.push_back(std::move(item));
        }
        return list;
    }
};

// ---- the keys -------------------------------------------------------------------------------

template <class Kind, auto Member>
constexpr FaultKey key(std::string_view name, std::string_view help) {
    static_assert(std::is_same_v<std::remove_cvref_t<decltype(std::declval<Faults&>().*Member)>, typename Kind::type>,
                  "a key's kind fills a field of its own type");
    return {name,
            Kind::value,
            help,
            Kind::expected,
            [](const json& value, Faults& into) { return Kind::parse(value, into.*Member); },
            [](const Faults& from) { return Kind::write(from.*Member); }};
}

constexpr FaultKey kKeys[] = {
    // the audio object model
    key<ByteCount, &Faults::device_list_size>("device_list_size",
                                              "the size the device list (dev#) reports, e.g. 6 or 65540"),
    key<ByteCount, &Faults::process_list_size>("process_list_size", "the size the process object list (prs#) reports"),
    key<PropertyStatuses, &Faults::property_status>(
        "property_status",
        "reading that property of that object (1: the system object) fails with status N, size query included "
        "(optional \"scope\":\"inpt\")"),
    key<Flag, &Faults::process_objects_linger>(
        "process_objects_linger",
        "process objects of processes that have ended stay in the process object list (prs#), their PID (ppid) "
        "still readable, as in the moment before the system notices an exit"),
    // audio queues
    key<UidOrUnset, &Faults::queue_device>("queue_device",
                                           "audio queues read back UID as their current device (unset: null)"),
    key<Flag, &Faults::clock_stalled>("clock_stalled", "audio queue clocks stop advancing, so buffers stop finishing"),
    key<Flag, &Faults::clock_discontinuity>(
        "clock_discontinuity",
        "each switch-on breaks running audio queues' timelines once; only timeline objects report it"),
    key<Flag, &Faults::enqueue_time_invalid>("enqueue_time_invalid",
                                             "enqueued buffers' start times come back without a valid sample time"),
    // process taps, aggregate devices and I/O procedures
    key<Status, &Faults::tap_create_status>("tap_create_status", "making a process tap fails with status N"),
    key<Status, &Faults::aggregate_create_status>("aggregate_create_status",
                                                  "making an aggregate device fails with status N"),
    key<Status, &Faults::ioproc_create_status>("ioproc_create_status",
                                               "registering a device I/O procedure fails with status N"),
    key<Status, &Faults::device_start_status>("device_start_status",
                                              "starting a device I/O procedure fails with status N"),
    key<Flag, &Faults::io_never_runs>(
        "io_never_runs",
        "starting a device I/O procedure succeeds and it is never called (a device the system cannot clock)"),
    key<Status, &Faults::device_stop_status>(
        "device_stop_status", "stopping a device I/O procedure fails with status N, and it goes on running"),
    key<Status, &Faults::ioproc_destroy_status>(
        "ioproc_destroy_status",
        "unregistering a device I/O procedure fails with status N; it goes when its device is destroyed"),
    key<Block, &Faults::io_two_buffers>(
        "io_two_buffers", "block N (from 1, per start) of an I/O procedure comes as a list of two buffers"),
    key<Block, &Faults::io_partial_frame>(
        "io_partial_frame", "block N (from 1, per start) of an I/O procedure is one byte short of whole frames"),
};

}  // namespace

std::span<const FaultKey> fault_keys() { return kKeys; }

const FaultKey* find_fault_key(std::string_view name) {
    for (const FaultKey& key : kKeys)
        if (key.name == name) return &key;
    return nullptr;
}

json check_fault(std::string_view name, const json& value) {
    const FaultKey* key = find_fault_key(name);
    if (key == nullptr) throw FaultError("unknown fault key " + std::string(name));
    Faults parsed;
    if (!key->read(value, parsed))
        throw FaultError("bad value for " + std::string(name) + ": " + value.dump() + " (expected " +
                         std::string(key->expected) + ")");
    return key->write(parsed);
}

Faults parse_faults(const json& object) {
    Faults faults;
    if (!object.is_object()) return faults;
    for (const FaultKey& key : kKeys) {
        const auto it = object.find(std::string(key.name));
        if (it != object.end()) key.read(*it, faults);
    }
    return faults;
}

}  // namespace world
