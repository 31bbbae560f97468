#include "src/commands/probe.h"

#include <algorithm>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/api/AppKit.h"
#include "platform/api/CoreAudio.h"
#include "platform/api/Foundation.h"
#include "src/cli/events.h"
#include "src/cli/stdout_writer.h"
#include "src/device/core_audio.h"
#include "src/meeting/catalogue.h"
#include "src/process/process.h"

namespace tavrel_audio {

namespace {

// The default device's UID as its finished JSON text, or "null" when anything on the
// way fails. The text is complete before the caller writes any of it, so a failure
// never leaves half a value in the report.
std::string default_device_value(AudioObjectPropertySelector selector) {
    try {
        const AudioObjectPropertyAddress where = tavrel_mac::address(selector, kAudioObjectPropertyScopeGlobal);
        AudioObjectID device = kAudioObjectUnknown;
        UInt32 size = sizeof device;
        tavrel_mac::check(AudioObjectGetPropertyData(kAudioObjectSystemObject, &where, 0, nullptr, &size, &device));
        return json_string(tavrel_mac::string_property(device, kAudioDevicePropertyDeviceUID));
    } catch (...) {
        return "null";
    }
}

bool installed(const std::vector<std::string>& entry) {
    const mac::Workspace workspace = mac::Workspace::sharedWorkspace();
    // The first word of an entry is the application id; the bundle identifiers follow.
    for (std::size_t i = 1; i < entry.size(); ++i)
        if (workspace.URLForApplicationWithBundleIdentifier(entry[i])) return true;
    return false;
}

bool is_meeting_bundle(const std::string& bundle_identifier) {
    return std::find(meeting_bundle_identifiers.begin(), meeting_bundle_identifiers.end(), bundle_identifier) !=
           meeting_bundle_identifiers.end();
}

// A meeting main process and the application it was found to belong to.
struct MeetingProcess {
    Process record;
    std::string_view application;
};

// The meeting main processes running now, in the order of the running-application
// snapshot, each labelled with the application it passed the rule for. The label is
// earned here, once: a process that exits before the report is written keeps it.
// An application that cannot be examined (it has just exited, typically) is left out.
std::vector<MeetingProcess> meeting_processes() {
    std::vector<MeetingProcess> found;
    const std::vector<mac::RunningApplication> running = mac::Workspace::sharedWorkspace().runningApplications();
    for (const mac::RunningApplication& application : running) {
        if (!is_meeting_bundle(application.bundleIdentifier().value_or(""))) continue;
        try {
            Process record = process(application.processIdentifier());
            for (const std::string_view id : application_ids) {
                if (meeting(record, std::string(id))) {
                    found.push_back({std::move(record), id});
                    break;
                }
            }
        } catch (...) {
        }
    }
    return found;
}

}  // namespace

void write_probe_report() {
    std::ostream& out = std::cout;

    const mac::OperatingSystemVersion version = mac::ProcessInfo::processInfo().operatingSystemVersion();
    out << R"({"protocol":1,"platform":"darwin","build":0,"osVersion":")";
    out << std::to_string(version.majorVersion) << '.' << std::to_string(version.minorVersion) << '.'
        << std::to_string(version.patchVersion);
    out << R"(","outputs":[)";

    {
        const std::vector<tavrel_mac::Device> devices = tavrel_mac::devices();
        bool first = true;
        for (const tavrel_mac::Device& device : devices) {
            // play accepts only a device with exactly two channels each way.
            if (device.input_channels != 2 || device.output_channels != 2) continue;
            if (!first) out << ',';
            first = false;
            out << R"({"id":)" << json_string(device.uid) << R"(,"name":)" << json_string(device.name) << '}';
        }
    }

    out << R"(],"defaults":{)";
    out << R"("input0":)";
    out << default_device_value(kAudioHardwarePropertyDefaultInputDevice);
    out << ',';
    out << R"("output0":)";
    out << default_device_value(kAudioHardwarePropertyDefaultOutputDevice);
    out << R"(},"applications":[)";

    bool first = true;
    for (const std::vector<std::string>& entry : meeting_applications) {
        const bool is_installed = installed(entry);
        if (!first) out << ',';
        first = false;
        out << R"({"id":")" << entry.front() << R"(","installed":)" << (is_installed ? "true" : "false") << '}';
    }

    out << R"(],"processes":[)";
    {
        const std::vector<MeetingProcess> processes = meeting_processes();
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
