// macsim fault ...: the world's fault settings. Each key is read by the part of the
// stand-in it disturbs; the keys of the audio object model are checked here when they
// are set, the others are stored as given.
#include <iostream>
#include <string>

#include "tools/macsim/commands.h"
#include "platform/sim/world/world.h"

namespace macsim {

namespace {

using world::json;

bool is_code(const json& value) {
    return value.is_number_integer() || (value.is_string() && value.get<std::string>().size() == 4);
}

json checked(const std::string& key, json value) {
    if (key == "device_list_size" || key == "process_list_size") {
        if (!value.is_number_integer() || value.get<long long>() < 0 || value.get<long long>() > 0xFFFFFFFFLL)
            throw UsageError(key + " must be a byte count");
    } else if (key == "property_status") {
        if (value.is_object()) value = json::array({value});
        if (!value.is_array()) throw UsageError("property_status must be a list of {object, selector, status}");
        for (const json& entry : value) {
            if (!entry.is_object() || !entry.contains("object") || !entry["object"].is_number_integer() ||
                !entry.contains("selector") || !is_code(entry["selector"]) || !entry.contains("status") ||
                !is_code(entry["status"]) || (entry.contains("scope") && !is_code(entry["scope"])))
                throw UsageError("bad property_status entry " + entry.dump() +
                                 " (object: ID, selector and scope: four characters, status: number)");
        }
    }
    return value;
}

int fault(const Args& args) {
    if (args.empty()) throw UsageError("fault needs set, clear or list");
    if (args[0] == "set") {
        if (args.size() != 3) throw UsageError("fault set needs KEY and JSON");
        // Text that is not JSON is taken as a string, so `fault set KEY word` works.
        json value = json::parse(args[2], nullptr, false);
        if (value.is_discarded()) value = args[2];
        world::set_fault(args[1], checked(args[1], value));
        return 0;
    }
    if (args[0] == "clear") {
        if (args.size() > 2) throw UsageError("fault clear takes at most one KEY");
        world::clear_fault(args.size() == 2 ? args[1] : "");
        return 0;
    }
    if (args[0] == "list") {
        if (args.size() != 1) throw UsageError("fault list takes no arguments");
        const json faults = world::faults();
        for (const auto& [key, value] : faults.items()) std::cout << key << " " << value.dump() << "\n";
        return 0;
    }
    throw UsageError("unknown fault command " + args[0]);
}

const bool registered = register_command(
    {"fault",
     {"fault set KEY JSON                 sets a fault (text that is not JSON is taken as a string)",
      "fault clear [KEY]                  clears one fault, or all",
      "fault list                         lists the faults set: KEY JSON, one per line",
      "fault set device_list_size N       the size the device list (dev#) reports, e.g. 6 or 65540",
      "fault set process_list_size N      the size the process object list (prs#) reports",
      "fault set property_status '[{\"object\":ID,\"selector\":\"uid \",\"status\":N}]'  reading that property "
      "of that object (1: the system object) fails with status N, size query included (optional \"scope\":\"inpt\")"},
     fault});

}  // namespace

}  // namespace macsim
