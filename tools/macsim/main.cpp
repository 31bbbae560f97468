// macsim: makes and changes simulated Macs (worlds) for meeting-audio.
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "platform/sim/world/world.h"
#include "tools/macsim/commands.h"

namespace macsim {

namespace {

std::vector<Command>& registry() {
    static std::vector<Command> all;
    return all;
}

std::filesystem::path own_directory() { return std::filesystem::read_symlink("/proc/self/exe").parent_path(); }

int help(const Args&) {
    std::cout << "usage: macsim COMMAND ...\n"
                 "Every command but init and help acts on the world named by MACSIM_ROOT, and refuses\n"
                 "to run when it is unset or names no world made by init.\n\n";
    for (const auto& command : registry())
        for (const auto& line : command.usage) std::cout << "  macsim " << line << "\n";
    return 0;
}

int init(const Args& args) {
    if (args.empty()) throw UsageError("init needs a directory");
    std::string os = world::kDefaultOsVersion;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--os" && i + 1 < args.size())
            os = args[++i];
        else
            throw UsageError("unknown option " + args[i]);
    }
    world::init(args[0], os, std::filesystem::path(tcc_library()));
    return 0;
}

const bool registered_init =
    register_command({"init",
                      {"init DIR [--os VERSION]            makes a world at DIR (macOS VERSION, default " +
                       std::string(world::kDefaultOsVersion) + ")"},
                      init});
const bool registered_help =
    register_command({"help", {"help                               lists every command"}, help});

}  // namespace

bool register_command(Command command) {
    registry().push_back(std::move(command));
    return true;
}

const std::vector<Command>& commands() { return registry(); }

std::string app_binary() { return (own_directory() / "macsim-app").string(); }

std::string tcc_library() { return (own_directory().parent_path() / "lib" / "libmacsim_tcc.so").string(); }

double parse_double(const std::string& text, const std::string& what) {
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0') throw UsageError("not a number for " + what + ": " + text);
    return value;
}

long parse_long(const std::string& text, const std::string& what) {
    char* end = nullptr;
    long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0') throw UsageError("not an integer for " + what + ": " + text);
    return value;
}

}  // namespace macsim

int main(int argc, char** argv) {
    using namespace macsim;
    if (argc < 2) {
        help({});
        return 2;
    }
    const std::string word = argv[1];
    Args args(argv + 2, argv + argc);
    for (const auto& command : commands()) {
        if (command.word != word) continue;
        // Only init (which names its directory) and help run without a world.
        if (word != "init" && word != "help") {
            try {
                (void)world::named_root();
            } catch (const std::exception& error) {
                std::cerr << "macsim: " << error.what() << "\n";
                return 2;
            }
        }
        try {
            return command.run(args);
        } catch (const UsageError& error) {
            std::cerr << "macsim: " << error.what() << "\n";
            for (const auto& line : command.usage) std::cerr << "  macsim " << line << "\n";
            return 2;
        } catch (const std::exception& error) {
            std::cerr << "macsim: " << error.what() << "\n";
            return 1;
        }
    }
    std::cerr << "macsim: unknown command " << word << " (macsim help lists them)\n";
    return 2;
}
