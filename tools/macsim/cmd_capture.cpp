// macsim tap-format, device-rate, tap-autostart, live, processes: the format the world's
// process taps declare, how the aggregate devices around them run, the audio objects
// (taps, aggregate devices, I/O procedures, queues) processes hold right now, and the
// system's process objects.
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "platform/sim/world/world.h"
#include "tools/macsim/commands.h"

namespace macsim {

namespace {

std::uint32_t parse_count(const std::string& text, const std::string& what, long highest) {
    const long value = parse_long(text, what);
    if (value < 0 || value > highest) throw UsageError(what + " must be 0 to " + std::to_string(highest));
    return static_cast<std::uint32_t>(value);
}

std::uint32_t parse_fourcc(const std::string& text) {
    if (text.size() != 4) throw UsageError("a format ID is four characters, e.g. lpcm: " + text);
    std::uint32_t code = 0;
    for (unsigned char c : text) code = (code << 8) | c;
    return code;
}

std::string fourcc_text(std::uint32_t code) {
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) text += static_cast<char>((code >> shift) & 0xFF);
    return text;
}

std::string number_text(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.15g", value);
    return text;
}

int tap_format(const Args& args) {
    if (args.size() == 1 && args[0] == "show") {
        const world::TapFormat format = world::tap_format();
        // Printed as the arguments that set it.
        std::cout << number_text(format.sample_rate) << " " << format.bytes_per_frame << " " << format.channels << " "
                  << (format.is_float ? "float" : "int") << " " << (format.big_endian ? "big" : "little") << " --bits "
                  << format.bits << " --id " << fourcc_text(format.format_id) << "\n";
        return 0;
    }
    if (args.size() < 4) throw UsageError("tap-format needs RATE BYTES CHANNELS float|int, or show");
    world::TapFormat format;
    format.sample_rate = parse_double(args[0], "RATE");
    if (!(format.sample_rate > 0)) throw UsageError("RATE must be above 0");
    format.bytes_per_frame = parse_count(args[1], "BYTES", 64);
    format.channels = parse_count(args[2], "CHANNELS", 64);
    // The taps the tool makes are mono mixdowns, which a Mac always delivers in one channel.
    if (format.channels != 1) throw UsageError("CHANNELS must be 1: a mono mixdown tap has one channel");
    if (args[3] == "float")
        format.is_float = true;
    else if (args[3] == "int")
        format.is_float = false;
    else
        throw UsageError("sample type must be float or int: " + args[3]);
    format.big_endian = false;
    format.bits = 0;
    for (std::size_t i = 4; i < args.size(); ++i) {
        if (args[i] == "big" || args[i] == "little")
            format.big_endian = args[i] == "big";
        else if (args[i] == "--bits" && i + 1 < args.size())
            format.bits = parse_count(args[++i], "--bits", 64);
        else if (args[i] == "--id" && i + 1 < args.size())
            format.format_id = parse_fourcc(args[++i]);
        else
            throw UsageError("unknown option " + args[i]);
    }
    world::set_tap_format(format);
    return 0;
}

int device_rate(const Args& args) {
    if (args.size() != 1) throw UsageError("device-rate needs HZ, follow or show");
    if (args[0] == "show") {
        const std::optional<double> rate = world::aggregate_settings().device_rate;
        std::cout << (rate ? number_text(*rate) : std::string("follow")) << "\n";
        return 0;
    }
    if (args[0] == "follow") {
        world::set_device_rate(std::nullopt);
        return 0;
    }
    const double rate = parse_double(args[0], "HZ");
    if (!(rate >= world::kLowestDeviceRate && rate <= world::kHighestDeviceRate))
        throw UsageError("HZ must be " + number_text(world::kLowestDeviceRate) + " to " +
                         number_text(world::kHighestDeviceRate));
    world::set_device_rate(rate);
    return 0;
}

int tap_autostart(const Args& args) {
    if (args.size() != 1 || (args[0] != "on" && args[0] != "off" && args[0] != "show"))
        throw UsageError("tap-autostart needs on, off or show");
    if (args[0] == "show")
        std::cout << (world::aggregate_settings().tap_autostart ? "on" : "off") << "\n";
    else
        world::set_tap_autostart(args[0] == "on");
    return 0;
}

int live(const Args& args) {
    const bool left = args.size() == 1 && args[0] == "--left";
    if (!args.empty() && !left) throw UsageError("live takes only --left");
    for (const world::LiveObject& object : left ? world::left_at_exit() : world::live_objects())
        std::cout << object.kind << " " << object.id << " " << object.owner << "\n";
    return 0;
}

int processes(const Args& args) {
    if (!args.empty()) throw UsageError("processes takes no arguments");
    for (const world::AudioProcess& process : world::audio_processes())
        std::cout << process.id << " " << process.pid << " " << process.start_time << " "
                  << (process.source.silent() ? "silent" : "playing") << "\n";
    return 0;
}

const bool registered_tap_format = register_command(
    {"tap-format",
     {"tap-format RATE BYTES 1 float|int [big] [--bits N] [--id FOURCC]  sets the format process taps "
      "declare (BYTES per frame; one channel, as mono mixdowns have; bits per channel default 8*BYTES; id "
      "default lpcm); taps that exist declare it at once, and their audio takes its layout at once (and its "
      "rate, unless device-rate sets another)",
      "tap-format show                    prints the format as the arguments that set it"},
     tap_format});

const bool registered_device_rate = register_command(
    {"device-rate",
     {"device-rate HZ|follow              the rate the aggregate devices around taps run at (their nominal "
      "sample rate), which is the rate of the frames they deliver while the taps go on declaring theirs; "
      "follow (the default): the tap format's rate. Running devices change at once",
      "device-rate show                   prints the rate, or follow"},
     device_rate});

const bool registered_tap_autostart = register_command(
    {"tap-autostart",
     {"tap-autostart on|off               on (the default): an aggregate device made with the tap auto-start "
      "key calls no I/O procedure until a tapped process plays a sound, then goes on through silence; off: "
      "it runs from its start",
      "tap-autostart show                 prints on or off"},
     tap_autostart});

const bool registered_live = register_command(
    {"live",
     {"live [--left]                      lists the audio objects processes hold: KIND ID OWNER-PID, one per line "
      "(kinds: tap, aggregate, ioproc, queue); an owner's objects go when it ends, however it ends; --left: "
      "those that owners still held when they ended"},
     live});

const bool registered_processes = register_command(
    {"processes",
     {"processes                          lists the process object list: ID PID START playing|silent, one per "
      "line (every running app and helper but those launched with --no-audio)"},
     processes});

}  // namespace

}  // namespace macsim
