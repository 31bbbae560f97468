// macsim's commands. Each group of commands lives in a cmd_*.cpp of its own and
// registers itself here; `macsim help` prints every usage line in registration order.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace macsim {

using Args = std::vector<std::string>;

struct Command {
    std::string word;                // the first word: init, app, device, ...
    std::vector<std::string> usage;  // "app launch APP [--tone HZ]  starts ..." one line each
    std::function<int(const Args& args)> run;  // args after the first word
};

// A wrong command line: macsim prints the message and the usage of the command, exits 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

bool register_command(Command command);
const std::vector<Command>& commands();

// Where the binaries macsim installs into worlds live: beside macsim itself.
std::string app_binary();     // the stand-in meeting app
std::string tcc_library();    // the stand-in privacy framework

// Helpers for parsing.
double parse_double(const std::string& text, const std::string& what);
long parse_long(const std::string& text, const std::string& what);

}  // namespace macsim
