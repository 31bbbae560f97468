// macsim fault ...: the world's fault settings. The keys, their values and their help
// come from the world library's table, which also checks every value set here.
#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "platform/sim/world/world.h"
#include "tools/macsim/commands.h"

namespace macsim {

namespace {

using world::json;

int fault(const Args& args) {
    if (args.empty()) throw UsageError("fault needs set, clear or list");
    try {
        if (args[0] == "set") {
            if (args.size() != 3) throw UsageError("fault set needs KEY and JSON");
            // Text that is not JSON is taken as a string, so `fault set KEY word` works.
            json value = json::parse(args[2], nullptr, false);
            if (value.is_discarded()) value = args[2];
            world::set_fault(args[1], value);
            return 0;
        }
        if (args[0] == "clear") {
            if (args.size() > 2) throw UsageError("fault clear takes at most one KEY");
            world::clear_fault(args.size() == 2 ? args[1] : "");
            return 0;
        }
    } catch (const world::FaultError& error) {
        throw UsageError(error.what());
    }
    if (args[0] == "list") {
        if (args.size() != 1) throw UsageError("fault list takes no arguments");
        const world::Faults faults = world::faults();
        for (const world::FaultKey& key : world::fault_keys())
            if (const json value = key.write(faults); !value.is_null())
                std::cout << key.name << " " << value.dump() << "\n";
        return 0;
    }
    throw UsageError("unknown fault command " + args[0]);
}

// "fault set KEY VALUE", padded so that the help lines up with the other commands'.
std::string usage_line(const world::FaultKey& key) {
    std::string line = "fault set " + std::string(key.name) + " " + std::string(key.value);
    line.append(std::max<std::size_t>(2, 35 - std::min<std::size_t>(35, line.size())), ' ');
    return line + std::string(key.help);
}

std::vector<std::string> usage() {
    std::vector<std::string> lines = {
        "fault set KEY JSON                 sets a fault (text that is not JSON is taken as a string); a status N "
        "is a number or four characters (\"!obj\")",
        "fault clear [KEY]                  clears one fault, or all",
        "fault list                         lists the faults set: KEY JSON, one per line"};
    for (const world::FaultKey& key : world::fault_keys()) lines.push_back(usage_line(key));
    return lines;
}

const bool registered = register_command({"fault", usage(), fault});

}  // namespace

}  // namespace macsim
