// A private sound server for a test suite: scripts/sound-server.sh in a temporary
// directory, its client environment set in this process (so that the engines under
// test and every child started after it find the server), and ended with the object.
#pragma once

#include <map>
#include <string>

namespace test_support {

class SoundServer {
public:
    enum class Kind { pipewire, pulseaudio };

    // Starts the server and waits until it is ready; a test failure (thrown) when it
    // does not come up. `rate` is the graph's clock rate (PipeWire) or the sinks' rate
    // (PulseAudio).
    explicit SoundServer(Kind kind = Kind::pipewire, unsigned rate = 48000);
    ~SoundServer();
    SoundServer(const SoundServer&) = delete;
    SoundServer& operator=(const SoundServer&) = delete;

    Kind kind() const { return kind_; }
    const std::string& dir() const { return dir_; }
    // XDG_RUNTIME_DIR, PULSE_SERVER and PIPEWIRE_REMOTE of this server.
    const std::map<std::string, std::string>& env() const { return env_; }

    // Ends every daemon of the server and removes its directory; the environment stays
    // pointed at it, as a client's would when its server goes away.
    void stop();
    // Starts it again at the same place, as a restarted server.
    void start();

private:
    Kind kind_;
    unsigned rate_;
    std::string dir_;
    std::map<std::string, std::string> env_;
    bool running_ = false;
};

// The output of a command run to its end within 20 seconds (stdout only); a test
// failure when it fails.
std::string command_output(const std::string& shell_command);

}  // namespace test_support
