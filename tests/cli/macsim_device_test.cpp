// macsim's device, default, fault and tcc commands, run as built on a world of the
// test's own; the outcome is read back through the world library.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/api/CoreAudio.h"
#include "tests/support/temp_world.h"

namespace {

using test_support::TempWorld;

std::uint32_t id_of(const std::string& out) { return static_cast<std::uint32_t>(std::stoul(out)); }

const world::Device* find(const world::DeviceTable& table, const std::string& uid) {
    for (const auto& device : table.devices)
        if (device.uid == uid) return &device;
    return nullptr;
}

TEST(MacsimDevice, AddSetListAndRemove) {
    TempWorld w;
    const std::uint32_t bh = id_of(w.macsim({"device", "add", "BlackHole 2ch", "bh-1"}));
    const std::uint32_t mono =
        id_of(w.macsim({"device", "add", "Split", "split", "--inputs", "1,1", "--outputs", "0"}));
    EXPECT_NE(bh, mono);

    world::DeviceTable table = world::devices();
    ASSERT_EQ(table.devices.size(), 2u);
    EXPECT_EQ(table.devices[0].id, bh);
    EXPECT_EQ(table.devices[0].name, "BlackHole 2ch");
    EXPECT_EQ(table.devices[0].input_streams, (std::vector<std::uint32_t>{2}));
    EXPECT_EQ(table.devices[0].output_streams, (std::vector<std::uint32_t>{2}));
    EXPECT_EQ(table.devices[1].input_streams, (std::vector<std::uint32_t>{1, 1}));
    EXPECT_TRUE(table.devices[1].output_streams.empty());

    w.macsim({"device", "set", "bh-1", "--alive", "0", "--name", "Renamed", "--name-fault", "null", "--uid-fault",
              "invalid", "--uid", "bh-2"});
    table = world::devices();
    ASSERT_EQ(find(table, "bh-1"), nullptr);
    const world::Device* changed = find(table, "bh-2");
    ASSERT_NE(changed, nullptr);
    EXPECT_EQ(changed->id, bh) << "a device keeps its ID when it changes";
    EXPECT_FALSE(changed->alive);
    EXPECT_EQ(changed->name, "Renamed");
    EXPECT_EQ(changed->name_fault, "null");
    EXPECT_EQ(changed->uid_fault, "invalid");
    w.macsim({"device", "set", "bh-2", "--alive", "1", "--name-fault", "none"});
    EXPECT_TRUE(find(world::devices(), "bh-2")->alive);
    EXPECT_EQ(find(world::devices(), "bh-2")->name_fault, "");

    EXPECT_EQ(w.macsim({"device", "list"}),
              std::to_string(bh) + "\tbh-2\tRenamed\tinputs=2\toutputs=2\talive=1\tuid-fault=invalid\n" +
                  std::to_string(mono) + "\tsplit\tSplit\tinputs=1,1\toutputs=0\talive=1\n");

    w.macsim({"device", "remove", "bh-2"});
    table = world::devices();
    ASSERT_EQ(table.devices.size(), 1u);
    EXPECT_EQ(table.devices[0].id, mono);
    // IDs are never reused.
    EXPECT_GT(id_of(w.macsim({"device", "add", "Again", "bh-2"})), mono);
}

TEST(MacsimDevice, DefaultsFollowDevicesAndClearWhenTheyGo) {
    TempWorld w;
    const std::uint32_t mic = id_of(w.macsim({"device", "add", "Mic", "mic"}));
    const std::uint32_t spk = id_of(w.macsim({"device", "add", "Speaker", "spk"}));
    w.macsim({"default", "input", "mic"});
    w.macsim({"default", "output", "spk"});
    world::DeviceTable table = world::devices();
    EXPECT_EQ(table.default_input, mic);
    EXPECT_EQ(table.default_output, spk);

    w.macsim({"default", "input", "none"});
    w.macsim({"device", "remove", "spk"});
    table = world::devices();
    EXPECT_FALSE(table.default_input.has_value());
    EXPECT_FALSE(table.default_output.has_value());
}

TEST(MacsimDevice, FaultsAreSetListedAndCleared) {
    TempWorld w;
    w.macsim({"fault", "set", "device_list_size", "65540"});
    w.macsim({"fault", "set", "property_status", R"({"object":1,"selector":"dIn ","status":-50})"});
    w.macsim({"fault", "set", "queue_device", "unset"});  // not JSON: kept as a string
    const world::Faults faults = world::faults();
    EXPECT_EQ(faults.device_list_size, 65540u);
    EXPECT_EQ(faults.property_status,
              std::vector<world::PropertyStatus>({{1, kAudioHardwarePropertyDefaultInputDevice, std::nullopt, -50}}));
    EXPECT_EQ(faults.queue_device, world::UidAnswer{});  // reads back null
    EXPECT_EQ(w.macsim({"fault", "list"}),
              "device_list_size 65540\nproperty_status [{\"object\":1,\"selector\":\"dIn \",\"status\":-50}]\n"
              "queue_device \"unset\"\n");

    w.macsim({"fault", "clear", "queue_device"});
    EXPECT_FALSE(world::faults().queue_device.has_value());
    EXPECT_TRUE(world::faults().device_list_size.has_value());
    w.macsim({"fault", "clear"});
    EXPECT_EQ(world::faults(), world::Faults{});
}

TEST(MacsimDevice, PrivacySettingsAndShow) {
    TempWorld w;
    EXPECT_EQ(w.macsim({"tcc", "show"}), "status undecided\nanswer none\nprompt-delay 50\nrequests 0\n");
    w.macsim({"tcc", "status", "denied"});
    w.macsim({"tcc", "answer", "allow"});
    w.macsim({"tcc", "prompt-delay", "2500"});
    EXPECT_EQ(world::privacy().status, "denied");
    EXPECT_EQ(world::privacy().answer, "allow");
    EXPECT_EQ(world::privacy().prompt_delay_ms, 2500);
    EXPECT_EQ(w.macsim({"tcc", "show"}), "status denied\nanswer allow\nprompt-delay 2500\nrequests 0\n");
    for (const char* bad : {"-1", "soon", "3600001"}) {
        EXPECT_EQ(w.macsim_result({"tcc", "prompt-delay", bad}).status, 2) << bad;
        EXPECT_EQ(world::privacy().prompt_delay_ms, 2500) << bad;
    }
}

TEST(MacsimDevice, BadCommandLinesChangeNothing) {
    TempWorld w;
    w.macsim({"device", "add", "Mic", "mic"});
    const world::DeviceTable before = world::devices();
    struct Case {
        std::vector<std::string> args;
        int status;  // 2: usage error, 1: the request cannot be met
    };
    const Case cases[] = {
        {{"device", "add", "OnlyName"}, 2},
        {{"device", "add", "X", "x", "--inputs", "two"}, 2},
        {{"device", "add", "X", "x", "--outputs", "2,-1"}, 2},
        {{"device", "add", "X", "x", "--bogus", "1"}, 2},
        {{"device", "set", "mic", "--alive", "2"}, 2},
        {{"device", "set", "mic", "--name", "New", "--uid-fault", "broken"}, 2},
        {{"device", "set", "mic", "--name"}, 2},
        {{"device", "set", "nope", "--alive", "0"}, 1},
        {{"device", "remove", "nope"}, 1},
        {{"default", "output", "nope"}, 1},
        {{"default", "sideways", "mic"}, 2},
        {{"fault", "set", "device_list_size", "-4"}, 2},
        {{"fault", "set", "property_status", R"([{"object":1,"selector":"toolong","status":1}])"}, 2},
        {{"fault", "set", "property_status", R"([{"selector":"dev#","status":1}])"}, 2},
        {{"fault", "set", "clock_stalled", "yes"}, 2},
        {{"fault", "set", "no_such_fault", "true"}, 2},
        {{"fault", "clear", "no_such_fault"}, 2},
        {{"tcc", "status", "maybe"}, 2},
        {{"tcc", "answer", "later"}, 2},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const auto& arg : c.args) line += " " + arg;
        const test_support::RunResult result = w.macsim_result(c.args);
        EXPECT_EQ(result.status, c.status) << line << ": " << result.err;
        EXPECT_FALSE(result.err.empty()) << line;
    }
    const world::DeviceTable after = world::devices();
    ASSERT_EQ(after.devices.size(), before.devices.size());
    EXPECT_EQ(after.devices[0].name, "Mic");
    EXPECT_TRUE(after.devices[0].alive);
    EXPECT_EQ(after.devices[0].uid_fault, "");
    EXPECT_EQ(world::faults(), world::Faults{});
    EXPECT_EQ(world::privacy().status, "undecided");
}

TEST(MacsimDevice, HelpDocumentsEveryFaultKey) {
    TempWorld w;
    const std::string help = w.macsim({"help"});
    for (const world::FaultKey& key : world::fault_keys()) {
        const std::string usage = "fault set " + std::string(key.name) + " " + std::string(key.value);
        EXPECT_NE(help.find(usage), std::string::npos) << key.name;
        EXPECT_FALSE(key.help.empty()) << key.name;
        EXPECT_NE(help.find(key.help), std::string::npos) << key.name;
    }
}

}  // namespace
