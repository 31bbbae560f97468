// macsim device ... and macsim default ...: the simulated Mac's audio devices.
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/world/world.h"
#include "tools/macsim/commands.h"

namespace macsim {

namespace {

// "2" is one stereo stream, "1,1" two mono streams, "0" no stream at all.
std::vector<std::uint32_t> parse_streams(const std::string& text, const std::string& what) {
    if (text == "0") return {};
    std::vector<std::uint32_t> streams;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        const std::string part = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const long channels = parse_long(part, what);
        if (channels < 0 || channels > 1024) throw UsageError("channel count out of range for " + what + ": " + part);
        streams.push_back(static_cast<std::uint32_t>(channels));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return streams;
}

std::string streams_text(const std::vector<std::uint32_t>& streams) {
    if (streams.empty()) return "0";
    std::string text;
    for (std::size_t i = 0; i < streams.size(); ++i) text += (i ? "," : "") + std::to_string(streams[i]);
    return text;
}

std::string parse_string_fault(const std::string& text, const std::string& what) {
    if (text == "none") return "";
    if (text == "null" || text == "invalid") return text;
    throw UsageError(what + " must be none, null or invalid: " + text);
}

const std::string& option_value(const Args& args, std::size_t* i) {
    if (*i + 1 >= args.size()) throw UsageError(args[*i] + " needs a value");
    return args[++*i];
}

int device_add(const Args& args) {
    if (args.size() < 2) throw UsageError("device add needs NAME and UID");
    world::Device device;
    device.name = args[0];
    device.uid = args[1];
    for (std::size_t i = 2; i < args.size(); ++i) {
        if (args[i] == "--inputs")
            device.input_streams = parse_streams(option_value(args, &i), "--inputs");
        else if (args[i] == "--outputs")
            device.output_streams = parse_streams(option_value(args, &i), "--outputs");
        else
            throw UsageError("unknown option " + args[i]);
    }
    std::cout << world::add_device(device) << "\n";
    return 0;
}

// Several devices may share a UID (a Mac would not allow it, tests may want it):
// set and remove act on every device that carries it.
int device_remove(const Args& args) {
    if (args.size() != 1) throw UsageError("device remove needs exactly one UID");
    world::Lock lock;
    world::DeviceTable table = world::devices();
    std::vector<world::Device> kept;
    for (const auto& device : table.devices) {
        if (device.uid != args[0]) {
            kept.push_back(device);
            continue;
        }
        // A Mac never names a device that has gone as its default.
        if (table.default_input == device.id) table.default_input.reset();
        if (table.default_output == device.id) table.default_output.reset();
    }
    if (kept.size() == table.devices.size()) throw std::runtime_error("no device with UID " + args[0]);
    table.devices = std::move(kept);
    world::save_devices(table);
    return 0;
}

int device_set(const Args& args) {
    if (args.empty()) throw UsageError("device set needs a UID");
    world::Lock lock;
    world::DeviceTable table = world::devices();
    std::vector<world::Device*> matched;
    for (auto& device : table.devices)
        if (device.uid == args[0]) matched.push_back(&device);
    // The table is saved only once every option has been accepted.
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string option = args[i];
        const std::string& value = option_value(args, &i);
        for (world::Device* device : matched) {
            if (option == "--alive") {
                if (value != "0" && value != "1") throw UsageError("--alive must be 0 or 1: " + value);
                device->alive = value == "1";
            } else if (option == "--uid") {
                device->uid = value;
            } else if (option == "--name") {
                device->name = value;
            } else if (option == "--name-fault") {
                device->name_fault = parse_string_fault(value, option);
            } else if (option == "--uid-fault") {
                device->uid_fault = parse_string_fault(value, option);
            } else {
                throw UsageError("unknown option " + option);
            }
        }
    }
    if (matched.empty()) throw std::runtime_error("no device with UID " + args[0]);
    world::save_devices(table);
    return 0;
}

int device_list(const Args& args) {
    if (!args.empty()) throw UsageError("device list takes no arguments");
    const world::DeviceTable table = world::devices();
    for (const auto& device : table.devices) {
        std::cout << device.id << "\t" << device.uid << "\t" << device.name
                  << "\tinputs=" << streams_text(device.input_streams)
                  << "\toutputs=" << streams_text(device.output_streams) << "\talive=" << (device.alive ? 1 : 0);
        if (!device.name_fault.empty()) std::cout << "\tname-fault=" << device.name_fault;
        if (!device.uid_fault.empty()) std::cout << "\tuid-fault=" << device.uid_fault;
        if (table.default_input == device.id) std::cout << "\tdefault-input";
        if (table.default_output == device.id) std::cout << "\tdefault-output";
        std::cout << "\n";
    }
    return 0;
}

int device(const Args& args) {
    if (args.empty()) throw UsageError("device needs add, remove, set or list");
    const Args rest(args.begin() + 1, args.end());
    if (args[0] == "add") return device_add(rest);
    if (args[0] == "remove") return device_remove(rest);
    if (args[0] == "set") return device_set(rest);
    if (args[0] == "list") return device_list(rest);
    throw UsageError("unknown device command " + args[0]);
}

int default_device(const Args& args) {
    if (args.size() != 2 || (args[0] != "input" && args[0] != "output"))
        throw UsageError("default needs input or output, and a UID or none");
    world::Lock lock;
    world::DeviceTable table = world::devices();
    std::optional<std::uint32_t> chosen;
    if (args[1] != "none") {
        for (const auto& device : table.devices)
            if (device.uid == args[1]) {
                chosen = device.id;
                break;
            }
        if (!chosen) throw std::runtime_error("no device with UID " + args[1]);
    }
    (args[0] == "input" ? table.default_input : table.default_output) = chosen;
    world::save_devices(table);
    return 0;
}

const bool registered_device = register_command(
    {"device",
     {"device add NAME UID [--inputs N] [--outputs N]  adds a device and prints its object ID (N: channels per "
      "stream, e.g. 2 or 1,1; 0 for none; default 2 and 2)",
      "device remove UID                  removes the device(s) with UID, and clears them as defaults",
      "device set UID [--alive 0|1] [--uid NEW] [--name NEW] [--name-fault none|null|invalid] "
      "[--uid-fault none|null|invalid]  changes a device (a fault makes that string read back null, or "
      "with no UTF-8 form)",
      "device list                        lists devices: ID, UID, name, streams, alive, faults, defaults"},
     device});

const bool registered_default =
    register_command({"default",
                      {"default input|output UID|none      sets or clears the default input or output device"},
                      default_device});

}  // namespace

}  // namespace macsim
