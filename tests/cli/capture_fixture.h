// Running `capture` on a world with the stand-in Zoom, reading its audio and its event
// lines side by side (a tool whose output is not read would stall and fail).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/deadline.h"
#include "tests/support/events.h"
#include "tests/support/live_objects.h"
#include "tests/support/temp_world.h"
#include "tests/support/tone_fit.h"

namespace capture_test {

using namespace std::chrono_literals;
using test_support::Clock;
using test_support::held_by;
namespace event = test_support::event;

// One run of the tool.
class ToolRun {
public:
    explicit ToolRun(std::unique_ptr<test_support::Child> tool) : tool_(std::move(tool)) {}

    test_support::Child& tool() { return *tool_; }
    pid_t pid() const { return tool_->pid(); }

    // The next event line, reading audio meanwhile; none when the time passed first.
    std::optional<std::string> next_event(std::chrono::milliseconds timeout = 5s) {
        const test_support::Deadline deadline(timeout);
        while (!deadline.passed()) {
            audio_ += tool_->read_out_some(1 << 16, 10ms);
            if (auto line = tool_->read_err_line(10ms)) return line;
        }
        return std::nullopt;
    }

    // Reads audio for `duration`, leaving event lines for next_event.
    void listen(std::chrono::milliseconds duration) {
        const test_support::Deadline deadline(duration);
        while (!deadline.passed()) audio_ += tool_->read_out_some(1 << 16, 10ms);
    }

    // The audio read so far as samples, and forgets it.
    std::vector<double> take_samples() {
        std::vector<double> samples(audio_.size() / 2);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            std::int16_t sample;
            std::memcpy(&sample, audio_.data() + 2 * i, 2);
            samples[i] = sample;
        }
        audio_.erase(0, 2 * samples.size());
        return samples;
    }
    std::size_t audio_bytes() const { return audio_.size(); }
    void drop_audio() { audio_.clear(); }

    // The exit status, reading audio meanwhile; none when it still runs after `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout = 5s) {
        const test_support::Deadline deadline(timeout);
        while (!deadline.passed()) {
            audio_ += tool_->read_out_some(1 << 16, 10ms);
            if (auto status = tool_->wait(0ms)) return status;
        }
        return tool_->wait(0ms);
    }

private:
    std::unique_ptr<test_support::Child> tool_;
    std::string audio_;
};

class CaptureTest : public testing::Test {
protected:
    void SetUp() override {
        world.install("zoom");
        world.grant_capture();
        world.add_default_output();
    }

    ToolRun start(const test_support::Launched& app) {
        return ToolRun(world.start_tool({"capture", "--parent", test_support::parent_pid_text(),
                                         std::to_string(app.pid), std::to_string(app.start), "--app", "zoom"}));
    }

    test_support::TempWorld world;
};

// Amplitudes of the given tones in 16 kHz samples, past the first 50 ms.
inline std::vector<double> tone_levels(const std::vector<double>& samples, const std::vector<double>& tones) {
    const std::vector<double> settled(samples.begin() + std::min<std::size_t>(samples.size(), 800), samples.end());
    return test_support::fit_tones(settled, 16000, tones).amplitudes;
}

}  // namespace capture_test
