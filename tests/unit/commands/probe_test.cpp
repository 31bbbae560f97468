#include "src/commands/probe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/api/AppKit.h"
#include "platform/api/Foundation.h"
#include "platform/sim/world/world.h"
#include "src/process/process.h"
#include "src/system/processes.h"
#include "tests/support/deadline.h"
#include "tests/support/temp_world.h"

namespace {

using namespace std::chrono_literals;
using test_support::Launched;
using test_support::TempWorld;

// The report as write_probe_report writes it to standard output.
std::string probe_report() {
    std::ostringstream captured;
    std::streambuf* const saved = std::cout.rdbuf(captured.rdbuf());
    try {
        mac::AutoreleasePool pool;
        tavrel_audio::write_probe_report();
    } catch (...) {
        std::cout.rdbuf(saved);
        throw;
    }
    std::cout.rdbuf(saved);
    return captured.str();
}

const std::string kHead = R"({"protocol":1,"platform":"darwin","build":0,"osVersion":")";
const std::string kNothingInstalled =
    R"("applications":[{"id":"tencent","installed":false},{"id":"zoom","installed":false},)"
    R"({"id":"teams","installed":false}])";

using world::add_device;

void set_defaults(std::optional<std::uint32_t> input, std::optional<std::uint32_t> output) {
    world::Lock lock;
    world::DeviceTable table = world::devices();
    table.default_input = input;
    table.default_output = output;
    world::save_devices(table);
}

// The substring between two markers of the report.
std::string between(const std::string& report, const std::string& from, const std::string& to) {
    const std::size_t start = report.find(from);
    const std::size_t end = report.find(to, start == std::string::npos ? 0 : start);
    if (start == std::string::npos || end == std::string::npos) return "<missing in " + report + ">";
    return report.substr(start + from.size(), end - start - from.size());
}

TEST(ProbeReport, ReportsAnEmptySystem) {
    TempWorld world;
    EXPECT_EQ(probe_report(), kHead + R"(14.5.0","outputs":[],"defaults":{"input0":null,"output0":null},)" +
                                  kNothingInstalled + R"(,"processes":[]})" + "\n");
}

TEST(ProbeReport, WritesTheVersionWithAllThreeNumbers) {
    TempWorld world("12.7.6");
    EXPECT_EQ(probe_report().substr(0, kHead.size() + 6), kHead + "12.7.6");
}

TEST(ProbeReport, ListsTwoChannelBlackHolesInSystemOrder) {
    TempWorld world;
    add_device("BlackHole 2ch", "bh-1");
    add_device("MacBook Pro Speakers", "speakers");
    add_device("BlackHole 2ch ", "bh-trailing-space");
    add_device("BlackHole 2ch", "bh-3-inputs", {3}, {2});
    add_device("BlackHole 2ch", "bh-no-outputs", {2}, {});
    add_device("BlackHole 2ch", std::string("bh-\"2\"\\\x01", 9));
    add_device("BlackHole 2ch", "bh-mono-pair", {1, 1}, {1, 1});

    EXPECT_EQ(between(probe_report(), R"("outputs":[)", R"(],"defaults")"),
              R"({"id":"bh-1","name":"BlackHole 2ch"},)"
              R"({"id":"bh-\"2\"\\\u0001","name":"BlackHole 2ch"},)"
              R"({"id":"bh-mono-pair","name":"BlackHole 2ch"})");
}

TEST(ProbeReport, WritesEachDefaultDeviceOrNull) {
    struct Case {
        const char* what;
        bool input_set;
        bool output_set;
        const char* fault;  // on the default output device
        const char* expected;
    };
    const Case cases[] = {
        {"both set", true, true, "", R"("input0":"mic-uid","output0":"speakers-uid")"},
        {"no input", false, true, "", R"("input0":null,"output0":"speakers-uid")"},
        {"no output", true, false, "", R"("input0":"mic-uid","output0":null)"},
        {"output UID read fails", true, true, "status", R"("input0":"mic-uid","output0":null)"},
        {"output UID null", true, true, "null", R"("input0":"mic-uid","output0":null)"},
        {"output UID not UTF-8", true, true, "invalid", R"("input0":"mic-uid","output0":null)"},
        {"default output read fails", true, true, "system", R"("input0":"mic-uid","output0":null)"},
    };
    for (const Case& c : cases) {
        TempWorld world;
        const std::uint32_t mic = add_device("Microphone", "mic-uid");
        const std::uint32_t speakers = add_device("Speakers", "speakers-uid");
        set_defaults(c.input_set ? std::optional(mic) : std::nullopt,
                     c.output_set ? std::optional(speakers) : std::nullopt);
        const std::string fault = c.fault;
        if (fault == "status") {
            world::set_fault("property_status",
                             world::json::array({{{"object", speakers}, {"selector", "uid "}, {"status", -50}}}));
        } else if (fault == "system") {
            world::set_fault("property_status",
                             world::json::array({{{"object", 1}, {"selector", "dOut"}, {"status", -50}}}));
        } else if (!fault.empty()) {
            world::Lock lock;
            world::DeviceTable table = world::devices();
            table.devices.back().uid_fault = fault;
            world::save_devices(table);
        }
        const std::string report = probe_report();
        EXPECT_EQ(between(report, R"("defaults":{)", R"(},"applications")"), c.expected) << c.what;
        EXPECT_EQ(report.back(), '\n') << c.what;
    }
}

TEST(ProbeReport, TellsWhichApplicationsAreInstalled) {
    struct Case {
        const char* app;
        const char* expected;
    };
    const Case cases[] = {
        {"tencent",
         R"({"id":"tencent","installed":true},{"id":"zoom","installed":false},{"id":"teams","installed":false})"},
        {"wemeet",
         R"({"id":"tencent","installed":true},{"id":"zoom","installed":false},{"id":"teams","installed":false})"},
        {"zoom",
         R"({"id":"tencent","installed":false},{"id":"zoom","installed":true},{"id":"teams","installed":false})"},
        {"teams",
         R"({"id":"tencent","installed":false},{"id":"zoom","installed":false},{"id":"teams","installed":true})"},
        {"teams-classic",
         R"({"id":"tencent","installed":false},{"id":"zoom","installed":false},{"id":"teams","installed":true})"},
    };
    for (const Case& c : cases) {
        TempWorld world;
        world.install(c.app);
        EXPECT_EQ(between(probe_report(), R"("applications":[)", R"(],"processes")"), c.expected) << c.app;
    }
}

std::string kernel_path(const std::string& app) {
    return std::filesystem::canonical(world::bundle_executable(*world::find_app_kind(app))).string();
}

// The element the report should carry for a launched app.
std::string process_element(const Launched& launched, const std::string& path_json, const std::string& label) {
    const tavrel_audio::Process record = tavrel_audio::system::process(launched.pid);
    return R"({"pid":)" + std::to_string(launched.pid) + R"(,"parentPid":)" + std::to_string(record.parent_pid) +
           R"(,"created":")" + std::to_string(launched.start) + R"(","path":)" + path_json + R"(,"application":")" +
           label + R"("})";
}

std::string in_quotes(const std::string& plain_path) { return "\"" + plain_path + "\""; }

// Kills a launched app and waits (bounded) until the kernel no longer knows it.
void kill_and_wait(pid_t pid) {
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    test_support::wait_until([pid] { return ::kill(pid, 0) != 0; }, 5s, 10ms);
    ASSERT_THROW(tavrel_audio::system::process(pid), std::runtime_error);
}

TEST(ProbeReport, ListsRunningMeetingProcessesWithTheirLabels) {
    TempWorld world;
    for (const char* app : {"zoom", "teams", "wemeet", "teams-classic"}) world.install(app);
    const Launched zoom = world.launch("zoom");
    const Launched teams = world.launch("teams");
    // Launched through a link: the record's path is not the kernel's, so no rule passes.
    world.launch("zoom", {"--via", world.root() + "/ZoomLink.app"});
    const Launched wemeet = world.launch("wemeet");
    const Launched classic = world.launch("teams-classic");
    // Gone without a word: its record stays in the world, the process does not.
    const Launched killed = world.launch("zoom");
    kill_and_wait(killed.pid);

    const std::map<pid_t, std::string> elements = {
        {zoom.pid, process_element(zoom, in_quotes(kernel_path("zoom")), "zoom")},
        {teams.pid, process_element(teams, in_quotes(kernel_path("teams")), "teams")},
        {wemeet.pid, process_element(wemeet, in_quotes(kernel_path("wemeet")), "tencent")},
        {classic.pid, process_element(classic, in_quotes(kernel_path("teams-classic")), "teams")},
    };
    // In the order of the running-application snapshot, which is stable but not the
    // launch order.
    std::string expected;
    for (const mac::RunningApplication& application : mac::Workspace::sharedWorkspace().runningApplications()) {
        const auto element = elements.find(application.processIdentifier());
        if (element == elements.end()) continue;
        expected += (expected.empty() ? "" : ",") + element->second;
    }
    EXPECT_EQ(between(probe_report(), R"("processes":[)", "]}\n"), expected);
}

// Passes the report on to `out`, and runs `hook` once, the first time the report has
// reached `marker`.
class HookedBuffer : public std::stringbuf {
public:
    HookedBuffer(std::string marker, std::function<void()> hook) : marker_(std::move(marker)), hook_(std::move(hook)) {}

protected:
    std::streamsize xsputn(const char* text, std::streamsize count) override {
        const std::streamsize written = std::stringbuf::xsputn(text, count);
        if (hook_ && str().find(marker_) != std::string::npos) std::exchange(hook_, nullptr)();
        return written;
    }

private:
    std::string marker_;
    std::function<void()> hook_;
};

// A meeting process that ends while its element is being written keeps the label it
// earned when it was found; asking again then would find no application at all.
TEST(ProbeReport, AProcessThatEndsWhileTheReportIsWrittenKeepsItsLabel) {
    TempWorld world;
    world.install("zoom");
    const Launched zoom = world.launch("zoom");
    const std::string expected = process_element(zoom, in_quotes(kernel_path("zoom")), "zoom");
    HookedBuffer captured(R"("path":)", [&] { kill_and_wait(zoom.pid); });
    std::streambuf* const saved = std::cout.rdbuf(&captured);
    {
        mac::AutoreleasePool pool;
        tavrel_audio::write_probe_report();
    }
    std::cout.rdbuf(saved);
    EXPECT_EQ(between(captured.str(), R"("processes":[)", "]}\n"), expected);
}

// Points the temporary directory, and so the next TempWorld's root, somewhere else
// while it lives.
class TemporaryDirectory {
public:
    explicit TemporaryDirectory(const std::string& pattern) {
        std::string path = (std::filesystem::temp_directory_path() / pattern).string();
        if (::mkdtemp(path.data()) == nullptr) throw std::runtime_error("mkdtemp");
        path_ = path;
        if (const char* old = std::getenv("TMPDIR")) saved_ = old;
        ::setenv("TMPDIR", path_.c_str(), 1);
    }
    ~TemporaryDirectory() {
        if (saved_)
            ::setenv("TMPDIR", saved_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::optional<std::string> saved_;
};

TEST(ProbeReport, EscapesThePathOfAProcess) {
    TemporaryDirectory directory("probe \"quoted\" back\\slash é-XXXXXX");
    TempWorld world;
    world.install("zoom");
    const Launched zoom = world.launch("zoom");
    std::string escaped;
    for (char c : kernel_path("zoom")) {
        if (c == '"' || c == '\\') escaped += '\\';
        escaped += c;
    }
    ASSERT_NE(escaped.find(R"(probe \"quoted\" back\\slash é-)"), std::string::npos) << escaped;
    EXPECT_EQ(between(probe_report(), R"("processes":[)", "]}\n"), process_element(zoom, in_quotes(escaped), "zoom"));
}

}  // namespace
