/*
 * Runs a sound server through an external script and copies the variables it prints into this
 * process's environment. The directory, kind and rate are fixed at construction, so a stop
 * followed by a start brings the server back in the same place.
 */
#include "tests/linux/support/sound_server.h"

#include <stdlib.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

#include "tests/support/child.h"

namespace test_support {

namespace {

std::string new_dir() {
    char templ[] = "/tmp/meeting-audio-server.XXXXXX";
    if (!mkdtemp(templ)) throw std::runtime_error("mkdtemp failed");
    return templ;
}

}  // namespace

std::string command_output(const std::string& shell_command) {
    const RunResult result = run({"/bin/sh", "-c", shell_command}, {}, "", std::chrono::seconds(20));
    if (result.status != 0)
        throw std::runtime_error("`" + shell_command + "` failed (" + std::to_string(result.status) +
                                 "): " + result.err);
    return result.out;
}

SoundServer::SoundServer(Kind kind, unsigned rate) : kind_(kind), rate_(rate), dir_(new_dir()) { start(); }

SoundServer::~SoundServer() {
    try {
        stop();
    } catch (...) {
        // A failed stop leaves a directory in /tmp, nothing running that we know of.
    }
}

void SoundServer::start() {
    const std::string kind = kind_ == Kind::pipewire ? "pipewire" : "pulseaudio";
    std::istringstream lines(
        command_output(std::string(SOUND_SERVER_SCRIPT) + " start " + dir_ + " " + kind + " " + std::to_string(rate_)));
    std::string line;
    env_.clear();
    while (std::getline(lines, line)) {
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        // Split at the first equals sign, so a value may contain more of them: A=b=c gives A and
        // b=c.
        env_[line.substr(0, equals)] = line.substr(equals + 1);
        setenv(line.substr(0, equals).c_str(), line.substr(equals + 1).c_str(), 1);
    }
    // Reached only when the script succeeded, so after a failed start a stop does nothing.
    running_ = true;
}

void SoundServer::stop() {
    if (!running_) return;
    // Cleared before the command, so that if the script fails and throws, the destructor does not
    // run it again.
    running_ = false;
    command_output(std::string(SOUND_SERVER_SCRIPT) + " stop " + dir_);
}

}  // namespace test_support
