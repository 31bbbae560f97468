#include "src/commands/probe.h"

#include <iostream>
#include <string>
#include <vector>

#include "src/cli/events.h"
#include "src/cli/stdout_writer.h"
#include "src/meeting/catalogue.h"
#include "src/system/identity.h"
#include "src/system/meetings.h"
#include "src/system/output.h"

namespace tavrel_audio {

namespace {

// The default device's id as its finished JSON text, or "null" when anything on the
// way fails. The text is complete before the caller writes any of it, so a failure
// never leaves half a value in the report.
std::string default_device_value(system::DeviceRole role) {
    try {
        return json_string(system::default_device(role));
    } catch (...) {
        return "null";
    }
}

}  // namespace

void write_probe_report() {
    std::ostream& out = std::cout;

    out << R"({"protocol":1,"platform":")" << system::platform_name() << R"(","build":0,"osVersion":")";
    out << system::os_version();
    out << R"(","outputs":[)";

    {
        const std::vector<system::OutputDevice> devices = system::output_devices();
        bool first = true;
        for (const system::OutputDevice& device : devices) {
            if (!first) out << ',';
            first = false;
            out << R"({"id":)" << json_string(device.id) << R"(,"name":)" << json_string(device.name) << '}';
        }
    }

    out << R"(],"defaults":{)";
    out << R"("input0":)";
    out << default_device_value(system::DeviceRole::input);
    out << ',';
    out << R"("output0":)";
    out << default_device_value(system::DeviceRole::output);
    out << R"(},"applications":[)";

    bool first = true;
    for (const std::string_view application : application_ids) {
        const bool is_installed = system::installed(application);
        if (!first) out << ',';
        first = false;
        out << R"({"id":")" << application << R"(","installed":)" << (is_installed ? "true" : "false") << '}';
    }

    out << R"(],"processes":[)";
    {
        const std::vector<system::RunningMeeting> processes = system::running_meetings();
        first = true;
        for (const auto& [record, application] : processes) {
            if (!first) out << ',';
            first = false;
            out << R"({"pid":)" << std::to_string(record.pid);
            out << R"(,"parentPid":)" << std::to_string(record.parent_pid);
            out << R"(,"created":")" << std::to_string(record.start_time);
            out << R"(","path":)" << json_string(record.path);
            out << R"(,"application":")" << application << R"("})";
        }
    }

    out << "]}";
    end_report(out);
}

}  // namespace tavrel_audio
